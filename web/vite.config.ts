import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const page = (name: string) => fileURLToPath(new URL(name, import.meta.url));

/**
 * Bundles shared by the pages: "styles" holds the toolkit, the bridge and the
 * foundation (every page), "recording-view" the application layer of the main
 * window and the panel, "en" the English catalogs. Every other language is a
 * module of its own, loaded on demand.
 */
function chunkOf(id: string): string | undefined {
  if (/\/catalog\/(web|desktop)\/en\.json$/.test(id)) return 'en';
  if (id.includes('/catalog/')) return undefined;
  if (id.includes('/node_modules/') || id.startsWith('\0')) return 'styles';
  if (/\/src\/(bridge|foundation|i18n|styles)\//.test(id)) return 'styles';
  if (/\/src\/(appearance|service|features\/recording)\//.test(id)) return 'recording-view';
  return undefined;
}

// `--mode test-pages` builds the pages only the page suites load (test/pages) into dist-test.
const TEST_PAGES = { preview: page('test/pages/preview.html') };
const PRODUCT_PAGES = { main: page('index.html'), panel: page('panel.html'), prompt: page('prompt.html') };

export default defineConfig(({ mode }) => ({
  plugins: [react(), tailwindcss()],
  // "@/x" is web/src/x, in every page, test and page suite build.
  resolve: { alias: [{ find: /^@\//, replacement: page('src/') }] },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: mode === 'test-pages' ? 'dist-test' : 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // Modulepreload is native in both engines; the polyfill would only add code.
    modulePreload: { polyfill: false },
    // Keep every font a file: the policy allows data: fonts, but files let the
    // engine fetch only the scripts a page needs.
    assetsInlineLimit: 0,
    rollupOptions: {
      input: mode === 'test-pages' ? TEST_PAGES : PRODUCT_PAGES,
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        manualChunks: chunkOf,
      },
    },
  },
  test: {
    include: ['test/**/*.test.ts', 'test/**/*.test.tsx'],
    environment: 'node',
  },
}));
