// Node's module resolution hooks for pageImports.mjs: a relative import
// that points at a name the page's files are served under but that lies
// elsewhere on disk resolves to that file.
let servedElsewhere = new Map();

export function initialize(data) {
  servedElsewhere = new Map(data.servedElsewhere);
}

export async function resolve(specifier, context, nextResolve) {
  if (context.parentURL?.startsWith('file:') && /^\.\.?\//.test(specifier)) {
    const target = servedElsewhere.get(new URL(specifier, context.parentURL).href);
    if (target) return { url: target, shortCircuit: true };
  }
  return nextResolve(specifier, context);
}
