import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

export default defineConfig({
  // Relative addresses: the pages are served from a custom scheme in the window and from a
  // secret path prefix in the browser shell.
  base: './',
  plugins: [vue()],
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
