// Builds the sample plugin with the page's Vite in library mode: one CommonJS file whose
// imports of React and Tarnwick stay `require` calls for the plugin host to serve.
//   node build.mjs <out folder> [label]
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const frontend = resolve(here, '../../../../frontend');
const require = createRequire(join(frontend, 'package.json'));

export async function buildSample(outDir, label = 'v1') {
  const { build } = await import(pathToFileURL(require.resolve('vite')).href);
  await build({
    configFile: false,
    root: here,
    logLevel: 'error',
    define: { __LABEL__: JSON.stringify(label), 'process.env.NODE_ENV': '"production"' },
    oxc: { jsx: { runtime: 'automatic' } },
    build: {
      outDir,
      emptyOutDir: true,
      minify: false,
      lib: { entry: join(here, 'src/main.tsx'), formats: ['cjs'], fileName: () => 'main.js' },
      rollupOptions: { external: ['react', 'react/jsx-runtime', 'react-dom', 'tarnwick'] },
    },
  });
  return join(outDir, 'main.js');
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  await buildSample(resolve(process.argv[2] ?? join(here, 'dist')), process.argv[3]);
}
