// Bundles the page with esbuild: node build.mjs --node-modules DIR --out DIR.
// The npm packages live in the build tree (npm ci there), so they are found
// through nodePaths rather than beside the sources.
import { copyFile, mkdir } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const { values } = parseArgs({ options: { 'node-modules': { type: 'string' }, out: { type: 'string' } } });
const nodeModules = resolve(values['node-modules']);
const out = resolve(values.out);
const here = dirname(fileURLToPath(import.meta.url));
const esbuild = createRequire(join(nodeModules, 'noop.js'))('esbuild');

await mkdir(out, { recursive: true });
await esbuild.build({
  entryPoints: [join(here, 'src', 'main.js')],
  bundle: true,
  minify: true,
  format: 'esm',
  target: 'es2020',
  outfile: join(out, 'app.js'),
  nodePaths: [nodeModules],
  logLevel: 'warning',
  legalComments: 'none',
});
for (const name of ['index.html', 'favicon.svg']) {
  await copyFile(join(here, 'src', name), join(out, name));
}
