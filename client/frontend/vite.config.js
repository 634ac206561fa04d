import { execFileSync } from 'node:child_process'
import path from 'node:path'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { bundledPackages } from './tools/bundled-packages.js'

// The logo and the background are shown far smaller than their originals (a 1024-pixel 16-bit PNG
// at 400 pixels, a 5000x3500 JPEG in a box of about 960x670): decoding the originals cost seconds
// and a hundred MiB at every start. The build writes WebP pictures at the shown sizes (and at 2x or
// 1.5x for scaled desktops) with Debian's cwebp; the originals stay packed under their own names.
const SHOWN_PICTURES = [
  { from: 'logo1.png', to: 'logo1-400.webp', size: [400, 400], quality: ['-q', '90', '-alpha_q', '100'] },
  { from: 'logo1.png', to: 'logo1-800.webp', size: [800, 800], quality: ['-q', '90', '-alpha_q', '100'] },
  { from: 'starrybg.jpg', to: 'starrybg-960.webp', size: [960, 0], quality: ['-q', '82'] },
  { from: 'starrybg.jpg', to: 'starrybg-1440.webp', size: [1440, 0], quality: ['-q', '82'] },
]

function shownPictures() {
  let root
  let outDir
  return {
    name: 'orvo-shown-pictures',
    apply: 'build',
    configResolved(config) {
      root = config.root
      outDir = path.resolve(config.root, config.build.outDir)
    },
    writeBundle() {
      for (const p of SHOWN_PICTURES) {
        const args = ['-quiet', ...p.quality, '-resize', String(p.size[0]), String(p.size[1])]
        execFileSync('cwebp', [...args, path.join(root, 'public', p.from), '-o', path.join(outDir, p.to)], { stdio: 'inherit' })
      }
    },
  }
}

export default defineConfig({
  // Relative addresses: the pages are served from a custom scheme in the window and from a
  // secret path prefix in the browser shell.
  base: './',
  plugins: [vue(), bundledPackages(), shownPictures()],
  define: {
    __VUE_I18N_FULL_INSTALL__: 'true',
    __VUE_I18N_LEGACY_API__: 'false',
    __INTLIFY_PROD_DEVTOOLS__: 'false',
  },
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
