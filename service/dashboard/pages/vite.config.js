import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { bundledPackages } from '../../../client/frontend/tools/bundled-packages.js'

// The dashboard's pages, served by the update service under /orvo/dashboard/. Their packages are
// the launcher pages' own (node_modules here leads to client/frontend's), so one lockfile pins both.
export default defineConfig({
  base: './',
  plugins: [vue(), bundledPackages()],
  define: {
    __VUE_I18N_FULL_INSTALL__: 'true',
    __VUE_I18N_LEGACY_API__: 'false',
    __INTLIFY_PROD_DEVTOOLS__: 'false',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    chunkSizeWarningLimit: 1024,
  },
})
