import { readFileSync } from 'node:fs';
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

// What the program's build chose for the page (its system and the release's
// contact-code host), written by CMake; a build without it, such as the unit
// tests', takes the defaults of a Linux build without a release.
const chosen = process.env.QEN_PAGE_BUILD ? JSON.parse(readFileSync(process.env.QEN_PAGE_BUILD, 'utf8')) : {};

export default defineConfig({
  root: import.meta.dirname,
  define: {
    __QEN_PLATFORM__: JSON.stringify(chosen.platform ?? 'linux'),
    __QEN_LINK_HOST__: JSON.stringify(chosen.link_host ?? 'example'),
  },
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
