import { defineConfig } from 'vite';

// The engine that hosts the page is Chromium 102: nothing newer may be emitted.
const target = 'chrome102';

// Fonts take their family's name so the table's keys say what they hold.
function assetName(info) {
  const name = info.names?.[0] ?? info.name ?? '';
  if (name.includes('bricolage-grotesque')) return 'assets/bricolage-grotesque-[hash].[ext]';
  if (name.includes('inter-')) return 'assets/inter-[hash].[ext]';
  return 'assets/[name]-[hash].[ext]';
}

export default defineConfig({
  root: import.meta.dirname,
  base: '/',
  logLevel: 'warn',
  build: {
    outDir: process.env.QEN_DIST_OUT ?? 'out',
    emptyOutDir: true,
    target,
    cssTarget: target,
    // The policy allows no data: fonts or scripts, so nothing is inlined.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: true,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: assetName,
        hashCharacters: 'base36',
      },
    },
  },
  // The frame worker is a module worker; its file is named like every other module's.
  worker: {
    format: 'es',
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        hashCharacters: 'base36',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.js'],
    // The tests wait for conditions, not for time; on a machine busy with
    // other builds a pane test can take seconds, and the run as a whole is
    // bounded by its test runner's limit.
    testTimeout: 60000,
  },
});
