// The listen page's files import some files by the names the servers give
// them under the link ("./tiers.js", "./listenWire.js", "./opus/index.js")
// though they lie elsewhere on disk. A page file loaded through pageModule()
// finds them where the servers do, by shared/pageHeaders.mjs's pageFiles.
// Node links a module's static imports before it runs any of them, so the
// hooks that redirect those names are in place only for modules imported
// after this one has run: page files are imported through pageModule().
import { register } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { pageDirectory, pageFiles } from '../shared/pageHeaders.mjs';

const pageURL = pathToFileURL(`${pageDirectory}${path.sep}`);

// [where a page file's import points, the file served under that name].
const servedElsewhere = [];
for (const [name, { path: file }] of pageFiles) {
  if (name === '' || file === path.join(pageDirectory, name)) continue;
  servedElsewhere.push([new URL(name, pageURL).href, pathToFileURL(file).href]);
}
register('./pageImportHooks.mjs', import.meta.url, { data: { servedElsewhere } });

// The page file served as `name` under the link ("frameDecoder.js"); a
// query ("?run=2") gives a fresh instance of it.
export const pageModule = (name) => import(new URL(name, pageURL).href);
