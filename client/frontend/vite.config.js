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
    include: ['tests/unit/**/*.test.js'],
  },
})
