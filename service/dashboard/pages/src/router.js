import { createRouter, createWebHashHistory } from 'vue-router'
import ReleasesPage from './pages/ReleasesPage.vue'
import HealthPage from './pages/HealthPage.vue'
import CrashesPage from './pages/CrashesPage.vue'

// In the address's fragment: the service serves one page, whatever view is open.
export function createDashboardRouter() {
  return createRouter({
    history: createWebHashHistory(),
    routes: [
      { path: '/', redirect: '/releases' },
      { path: '/releases', component: ReleasesPage },
      { path: '/health', component: HealthPage },
      { path: '/crashes', component: CrashesPage },
      { path: '/:rest(.*)*', redirect: '/releases' },
    ],
  })
}
