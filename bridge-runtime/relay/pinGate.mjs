// The optional listener PIN. A link with a PIN first shows a small form;
// the right PIN sets a cookie scoped to that link (HttpOnly, SameSite
// Strict) that the listen page's requests and its WebSocket then carry. The
// cookie is an HMAC over the link and the PIN's hash, keyed with the
// broadcast's resume hash: it needs no table, survives a restart of the
// relay, and stops working when the link or the PIN changes.
import crypto from 'node:crypto';
import { relayTexts } from './texts.mjs';

export const pinCookieName = 'kelvora_pin';
export const maxPinBodyBytes = 1024;

export function pinCookieValue(broadcast) {
  return crypto.createHmac('sha256', broadcast.resumeHash).update(`pin:${broadcast.linkId}:${broadcast.pin.hash}`).digest('base64url');
}

export function hasPinCookie(request, broadcast) {
  const expected = Buffer.from(pinCookieValue(broadcast));
  let found = false;
  for (const part of String(request.headers.cookie ?? '').split(';')) {
    const [name, value = ''] = part.trim().split('=', 2);
    if (name !== pinCookieName) continue;
    const given = Buffer.from(value);
    if (given.length === expected.length && crypto.timingSafeEqual(given, expected)) found = true;
  }
  return found;
}

export function pinCookie(broadcast, secure) {
  return `${pinCookieName}=${pinCookieValue(broadcast)}; Path=/l/${broadcast.linkId}/; HttpOnly; SameSite=Strict${secure ? '; Secure' : ''}`;
}

export const pinFormHeaders = Object.freeze({
  'Content-Type': 'text/html; charset=utf-8',
  'Cache-Control': 'no-store',
  'Referrer-Policy': 'no-referrer',
  'X-Content-Type-Options': 'nosniff',
  'Content-Security-Policy': "default-src 'none'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'",
});

const escapes = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };
const html = (text) => text.replace(/[&<>"]/g, (character) => escapes[character]);

// The form, its every text from the relay's table (relay/texts.mjs).
export function pinForm(wrong) {
  const text = relayTexts.pinForm;
  return `<!doctype html>
<html lang="pt-BR">
<head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer"><title>${html(text.title)}</title></head>
<body>
<h1>${html(text.heading)}</h1>
<p>${html(text.prompt)}</p>
<form method="post" action="pin">
<label>${html(text.label)} <input name="pin" type="password" inputmode="numeric" autocomplete="off" maxlength="64" required autofocus></label>
<button type="submit">${html(text.submit)}</button>
</form>
${wrong ? `<p role="alert">${html(text.wrong)}</p>` : ''}
</body>
</html>
`;
}

// The PIN from a form post of at most maxPinBodyBytes, or null. A body not
// all there within timeoutMs (a browser sends it with the headers) ends the
// connection: strangers trickling one would hold it for the whole request
// time-out.
export function readPinBody(request, timeoutMs) {
  return new Promise((resolve) => {
    if (Number(request.headers['content-length'] ?? 0) > maxPinBodyBytes) return resolve(null);
    const timer = setTimeout(() => {
      resolve(null);
      request.destroy();
    }, timeoutMs);
    request.once('close', () => clearTimeout(timer));
    const parts = [];
    let size = 0;
    request.on('data', (part) => {
      size += part.length;
      if (size > maxPinBodyBytes) {
        resolve(null);
        request.destroy();
        return;
      }
      parts.push(part);
    });
    request.on('end', () => {
      clearTimeout(timer);
      resolve(new URLSearchParams(Buffer.concat(parts).toString('utf8')).get('pin'));
    });
    request.on('error', () => resolve(null));
  });
}
