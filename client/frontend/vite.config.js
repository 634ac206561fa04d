import fs from 'node:fs'
import path from 'node:path'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// Names the npm packages whose code or assets land in the built pages, in bundled-packages.json
// beside the output folder: the launcher's third-party notices are made from it.
function bundledPackages() {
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

export default defineConfig({
  // Relative addresses: the pages are served from a custom scheme in the window and from a
  // secret path prefix in the browser shell.
  base: './',
  plugins: [vue(), bundledPackages()],
  build: {
    outDir: 'dist/spa',
    emptyOutDir: true,
    assetsDir: 'assets',
    chunkSizeWarningLimit: 1024,
  },
  test: {
    environment: 'happy-dom',
    // The browser build of Quasar, not its server-rendering one.
    alias: [{ find: /^quasar$/, replacement: 'quasar/dist/quasar.client.js' }],
    server: { deps: { inline: ['quasar'] } },
    include: ['tests/unit/**/*.test.js'],
  },
})
