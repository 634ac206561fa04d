import { connectBridge } from '../bridge/index.js'

const NAME = '[shell-bridge]'

// Lets the core move the pages, e.g. to the launcher's changelog after a self-update.
export function makeNavigateToPath(router) {
  return (path) => {
    console.log(`${NAME} Navigating to: ${path}`)
    return router.push(path).catch((err) => {
      if (err && err.name === 'NavigationDuplicated') return
      console.error(`${NAME} Vue Router navigation error:`, err)
    })
  }
}

export default ({ router }) => {
  connectBridge()
  window.navigateToPath = makeNavigateToPath(router)
}
