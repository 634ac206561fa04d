// The polite live region's text: update steps, failures and completion, read out by a screen
// reader without moving the focus. The layout shows the region on every page.
import { reactive } from 'vue'

export const announcement = reactive({ text: '' })

export function announce(text) {
  // The same words twice in a row are still read twice: the region is emptied first.
  announcement.text = ''
  setTimeout(() => {
    announcement.text = text
  }, 50)
}
