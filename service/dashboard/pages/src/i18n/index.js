import { createI18n } from 'vue-i18n'
import en from './en.js'
import de from './de.js'

export const LOCALE_KEY = 'orvo-dashboard-locale'

// The reader's own choice first, else the browser's language where the pages have it.
function startLocale() {
  const chosen = localStorage.getItem(LOCALE_KEY)
  if (chosen === 'en' || chosen === 'de') return chosen
  return (navigator.language || 'en').toLowerCase().startsWith('de') ? 'de' : 'en'
}

export const i18n = createI18n({
  legacy: false,
  locale: startLocale(),
  fallbackLocale: 'en',
  messages: { en, de },
})
