// Builds a plugin folder with the page's Vite, as a plugin author's build would:
//   node vite_build.mjs <vite's index.js> <plugin folder>
// The entry is src/main.js; the output rewrites dist/main.js.
const [vite, root] = process.argv.slice(2);
const { build } = await import(vite);
await build({
  root,
  configFile: false,
  logLevel: 'silent',
  clearScreen: false,
  build: {
    lib: { entry: root + '/src/main.js', formats: ['es'], fileName: () => 'main.js' },
    outDir: root + '/dist',
    minify: false,
    // Files are rewritten in place, in one burst.
    emptyOutDir: false,
  },
});
