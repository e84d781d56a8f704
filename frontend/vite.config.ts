import { defineConfig } from 'vite';

// One page, one script, one style sheet: the back end embeds exactly these three.
export default defineConfig({
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 100000000,
    chunkSizeWarningLimit: 100000,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/app.js',
        assetFileNames: 'assets/app[extname]',
        codeSplitting: false,
        // The window's engine holds a script with any non-ASCII character as 16-bit text, and the
        // first call of each function then cost it 15-25 ms of copying.
        charset: 'ascii',
      },
    },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['src/**/*.test.{ts,tsx}'],
    passWithNoTests: true,
    // The time-out only catches a hung test; the tests drive their own timers, and a loaded
    // machine can take seconds over a list of 100,000 rows.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
