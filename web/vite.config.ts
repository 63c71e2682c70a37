import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const page = (name: string) => fileURLToPath(new URL(name, import.meta.url));

/**
 * Bundles shared by the pages: "styles" holds the toolkit, the bridge and the
 * foundation (every page), "recording-view" the application layer of the main
 * window and the panel, "en" the English catalogs. Every other language is a
 * module of its own, loaded on demand. Of the shared code, what no page loads
 * at its start (what only the screens fetched when first shown use) goes with
 * those screens instead.
 */
function chunkOf(id: string, info: ModuleInfoOf): string | undefined {
  if (/\/catalog\/(web|desktop)\/en\.json$/.test(id)) return 'en';
  if (id.includes('/catalog/')) return undefined;
  if (id.startsWith('\0')) return 'styles';
  let chunk: string | undefined;
  if (id.includes('/node_modules/') || /\/src\/(bridge|foundation|i18n|styles)\//.test(id)) chunk = 'styles';
  else if (/\/src\/(appearance|service|features\/recording)\//.test(id)) chunk = 'recording-view';
  return chunk && loadedAtStart(id, info) ? chunk : undefined;
}

type ModuleInfoOf = (id: string) => { isEntry: boolean; importers: readonly string[] } | null;

/** Whether a chain of static imports leads from a page's entry to `id`. */
function loadedAtStart(id: string, info: ModuleInfoOf): boolean {
  const seen = new Set([id]);
  const stack = [id];
  while (stack.length > 0) {
    const module = info(stack.pop()!);
    if (!module) continue;
    if (module.isEntry) return true;
    for (const importer of module.importers) {
      if (!seen.has(importer)) {
        seen.add(importer);
        stack.push(importer);
      }
    }
  }
  return false;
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
        manualChunks: (id, { getModuleInfo }) => chunkOf(id, getModuleInfo),
      },
    },
  },
  test: {
    include: ['test/**/*.test.ts', 'test/**/*.test.tsx'],
    environment: 'node',
  },
}));
