// The headers every response of the listen page carries (the page, its
// scripts, the socket's worker, the worklet, its style), wherever it is
// served from. The page may open its socket at its own origin only, no site
// may frame it, and it tells no one where it was opened from. It is isolated
// from other origins (COOP and COEP), which is what lets the socket's worker
// share memory with the playout worklet; each file says that only its own
// origin may load it (CORP), which isolation asks of every subresource.
export function pageHeaders(origin) {
  const socketOrigin = origin.replace(/^http/, 'ws');
  return {
    'Cache-Control': 'no-store',
    'Referrer-Policy': 'no-referrer',
    'X-Content-Type-Options': 'nosniff',
    'Content-Security-Policy': `default-src 'self'; connect-src 'self' ${socketOrigin}; img-src 'self' data:; `
      + "frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
    'Cross-Origin-Opener-Policy': 'same-origin',
    'Cross-Origin-Embedder-Policy': 'require-corp',
    'Cross-Origin-Resource-Policy': 'same-origin',
  };
}

// The page's files, by their path under the link.
export const pageFiles = new Map([
  ['', { file: 'listen.html', type: 'text/html; charset=utf-8' }],
  ['listen.js', { file: 'listen.js', type: 'text/javascript; charset=utf-8' }],
  ['frameRing.js', { file: 'frameRing.js', type: 'text/javascript; charset=utf-8' }],
  ['receiver.worker.js', { file: 'receiver.worker.js', type: 'text/javascript; charset=utf-8' }],
  ['playout.worklet.js', { file: 'playout.worklet.js', type: 'text/javascript; charset=utf-8' }],
  ['listen.css', { file: 'listen.css', type: 'text/css; charset=utf-8' }],
]);
