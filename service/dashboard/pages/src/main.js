import { createApp } from 'vue'
import {
  Dialog,
  Notify,
  Quasar,
  QBadge,
  QBanner,
  QBtn,
  QCard,
  QCardActions,
  QCardSection,
  QDialog,
  QForm,
  QHeader,
  QInput,
  QLayout,
  QMarkupTable,
  QPage,
  QPageContainer,
  QRouteTab,
  QSelect,
  QTabs,
  QToolbar,
  QToolbarTitle,
  ClosePopup,
} from 'quasar'
import iconSet from 'quasar/icon-set/svg-material-icons'
import 'quasar/dist/quasar.css'

import App from './App.vue'
import { i18n } from './i18n/index.js'
import { createDashboardRouter } from './router.js'

const app = createApp(App)
app.use(Quasar, {
  components: {
    QBadge, QBanner, QBtn, QCard, QCardActions, QCardSection, QDialog, QForm, QHeader, QInput, QLayout,
    QMarkupTable, QPage, QPageContainer, QRouteTab, QSelect, QTabs, QToolbar, QToolbarTitle,
  },
  // Quasar's own icons (a select's arrow, a dialog's) as SVG: the pages carry no icon font.
  iconSet,
  directives: { ClosePopup },
  plugins: { Dialog, Notify },
  config: {
    dark: true,
    brand: {
      primary: '#1565c0',
      secondary: '#696969',
      dark: '#1d1d1d',
      'dark-page': '#121212',
      positive: '#115e23',
      negative: '#a00c1d',
      warning: '#e0b43a',
    },
  },
})
app.use(i18n)
app.use(createDashboardRouter())
app.mount('#q-app')
