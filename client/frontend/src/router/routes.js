const routes = [
  {
    path: '/',
    component: () => import('../layouts/MainLayout.vue'),
    children: [
      { path: '', redirect: '/landing' },
      { path: 'landing', component: () => import('../pages/LandingPage.vue') },
      { path: 'game-client-updating', component: () => import('../pages/GameClientUpdating.vue') },
      { path: 'server-control', component: () => import('../pages/ServerControl.vue') },
      { path: 'config-settings', component: () => import('../pages/ConfigSettings.vue') },
    ],
  },
  // Always last: every other path.
  { path: '/:catchAll(.*)*', component: () => import('../pages/ErrorNotFound.vue') },
]

export default routes
