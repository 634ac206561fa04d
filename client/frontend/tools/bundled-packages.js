import fs from 'node:fs'
import path from 'node:path'

// A Vite plugin: names the npm packages whose code or assets land in the built pages, in
// bundled-packages.json beside the output folder. The third-party notices of the program that
// carries the pages (the launcher, the update service) are made from it.
export function bundledPackages() {
  let outDir
  return {
    name: 'orvo-bundled-packages',
    apply: 'build',
    configResolved(config) {
      outDir = path.resolve(config.root, config.build.outDir)
    },
    generateBundle() {
      const names = new Set()
      for (const id of this.getModuleIds()) {
        const found = id.replace(/\\/g, '/').match(/\/node_modules\/((?:@[^/]+\/)?[^/]+)\//)
        if (!found) continue
        // The extras are a collection: each font or icon set has a licence of its own.
        const extra = found[1] === '@quasar/extras' && id.replace(/\\/g, '/').match(/\/@quasar\/extras\/([^/]+)\//)
        names.add(extra ? `@quasar/extras/${extra[1]}` : found[1])
      }
      fs.writeFileSync(path.join(path.dirname(outDir), 'bundled-packages.json'), JSON.stringify([...names].sort(), null, 1) + '\n')
    },
  }
}
