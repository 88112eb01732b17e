// Bundles the web viewer into one directory of static files that
// tiderun-relay serves at its root: index.html, app.js (every script, xterm.js
// included) and app.css (xterm's styles and ours). Nothing is fetched at run time from anywhere but the
// relay itself.
//
//   node build.mjs OUTDIR
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, readdirSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error('usage: node build.mjs OUTDIR');
  process.exit(2);
}
mkdirSync(out, { recursive: true });
for (const name of readdirSync(out)) rmSync(join(out, name), { recursive: true, force: true });

await build({
  entryPoints: { app: join(here, 'src/main.js') },
  bundle: true,
  format: 'iife',
  target: ['chrome100', 'safari16', 'firefox115'],
  minify: true,
  sourcemap: false,
  legalComments: 'eof',
  outdir: out,
  loader: { '.css': 'css' },
  logLevel: 'warning',
});
for (const name of ['index.html', 'icon.svg', 'manifest.webmanifest']) {
  copyFileSync(join(here, 'src', name), join(out, name));
}
