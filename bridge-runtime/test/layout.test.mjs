// The runtime's folders and who may import whom: the relay deploys without
// the Bridge (and so without its encoders), the Bridge runs without the
// relay, the shared code depends on neither, and the listen page loads only
// its own files and the shared ones served to it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, it } from 'node:test';
import { studioPageFiles } from '../bridge/studio/studioService.mjs';
import { pageFiles } from '../shared/pageHeaders.mjs';

const runtime = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const folderOf = (file) => path.relative(runtime, file).split(path.sep)[0];

// Relative specifiers of static imports, re-exports and literal dynamic imports.
function relativeImports(file) {
  const source = fs.readFileSync(file, 'utf8');
  const found = [];
  for (const pattern of [/\b(?:import|export)\s[^'"`;]*?from\s*['"]([^'"]+)['"]/g, /\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)/g, /\bimport\s*['"]([^'"]+)['"]/g]) {
    for (const match of source.matchAll(pattern)) if (match[1].startsWith('.')) found.push(match[1]);
  }
  return found;
}

// Every file reachable from the entry files by relative imports. A page
// file's imports are resolved as the browser does, under the link (or the
// studio's "/studio/"), to the files the servers serve there.
const studioServed = new Map([...studioPageFiles].map(([pathname, file]) => [file, pathname]));
function reachable(entries) {
  const servedByName = new Map([...pageFiles].map(([suffix, entry]) => [suffix, entry.path]));
  const seen = new Set();
  const pending = [...entries];
  while (pending.length) {
    const file = pending.pop();
    if (seen.has(file)) continue;
    seen.add(file);
    const inPage = [...servedByName.values()].includes(file);
    for (const specifier of relativeImports(file)) {
      let target;
      if (studioServed.has(path.resolve(file))) {
        const served = path.posix.normalize(path.posix.join(path.posix.dirname(studioServed.get(path.resolve(file))), specifier));
        target = studioPageFiles.get(served);
        assert.ok(target, `${path.relative(runtime, file)} imports ${specifier}, which the studio does not serve`);
      } else if (inPage) {
        const suffix = path.posix.normalize(path.posix.join(path.posix.dirname(suffixOf(servedByName, file)), specifier));
        target = servedByName.get(suffix);
        assert.ok(target, `${path.relative(runtime, file)} imports ${specifier}, which is not served under the link`);
      } else {
        target = path.resolve(path.dirname(file), specifier);
      }
      assert.ok(fs.existsSync(target), `${path.relative(runtime, file)} imports ${specifier}, which is missing`);
      if (!target.includes(`${path.sep}node_modules${path.sep}`)) pending.push(target);
    }
  }
  return seen;
}

function suffixOf(servedByName, file) {
  for (const [suffix, served] of servedByName) if (served === file) return suffix || 'listen.html';
  return '';
}

const sourceFiles = (folder) => fs.readdirSync(path.join(runtime, folder), { recursive: true })
  .filter((name) => /\.m?js$/.test(name))
  .map((name) => path.join(runtime, folder, name));

describe('runtime layout', () => {
  const cases = [
    { folder: 'relay', mayReach: ['relay', 'shared', 'page'] },
    { folder: 'bridge', mayReach: ['bridge', 'shared', 'page'] },
    { folder: 'shared', mayReach: ['shared', 'page'] },
  ];
  for (const { folder, mayReach } of cases) {
    it(`${folder}/ reaches only ${mayReach.join(', ')}`, () => {
      const files = sourceFiles(folder);
      assert.ok(files.length > 0);
      const strays = [...reachable(files)].filter((file) => !mayReach.includes(folderOf(file)));
      assert.deepEqual(strays.map((file) => path.relative(runtime, file)), []);
    });
  }

  it('the listen page loads only what is served under its link', () => {
    const pageScripts = [...pageFiles.values()].map((entry) => entry.path).filter((file) => file.endsWith('.js') || file.endsWith('.mjs'))
      .filter((file) => !file.includes(`${path.sep}node_modules${path.sep}`));
    const reached = reachable(pageScripts);
    const outside = [...reached].filter((file) => !['page', 'shared'].includes(folderOf(file)));
    assert.deepEqual(outside.map((file) => path.relative(runtime, file)), []);
  });
});
