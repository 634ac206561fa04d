import { createApp } from 'vue'
import { Quasar } from 'quasar'
import '@quasar/extras/roboto-font/roboto-font.css'
import '@quasar/extras/material-icons/material-icons.css'
import 'quasar/dist/quasar.css'

import App from './App.vue'
import { quasarOptions } from './quasar-options.js'
import { createAppRouter } from './router/index.js'
import { i18n } from './i18n/index.js'
import axiosBoot from './boot/axios.js'
import shellBridgeBoot from './boot/shell-bridge.js'

async function start() {
  const app = createApp(App)
  app.use(Quasar, quasarOptions)
  app.use(i18n)
  document.documentElement.lang = i18n.global.locale.value
  const router = createAppRouter()
  try {
    for (const boot of [axiosBoot, shellBridgeBoot]) {
      await boot({ app, router })
    }
  } catch (err) {
    console.error(err)
    return
  }
  app.use(router)
  app.mount('#q-app')
}

start()
