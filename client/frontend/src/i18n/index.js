// One catalogue for the pages' texts. English is the launcher's own; German is chosen when the
// system's language is German. The core's dialogs and logs stay English.
import { createI18n } from 'vue-i18n'
import en from './en.js'
import de from './de.js'

export function systemLocale(languages = globalThis.navigator?.languages ?? [globalThis.navigator?.language]) {
  for (const tag of languages ?? []) {
    const base = String(tag ?? '').toLowerCase().split(/[-_]/)[0]
    if (base === 'de') return 'de'
    if (base === 'en') return 'en'
  }
  return 'en'
}

export const i18n = createI18n({
  legacy: false,
  globalInjection: true,
  locale: systemLocale(),
  fallbackLocale: 'en',
  messages: { en, de },
  missingWarn: false,
  fallbackWarn: false,
})

export const t = (...args) => i18n.global.t(...args)
