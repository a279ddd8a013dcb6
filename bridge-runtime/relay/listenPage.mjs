// The listen page as the relay serves it: the Bridge's own page files and
// security headers, taken from the Bridge's modules, so that a change to the
// page reaches both. Only what the relay adds is here.
import fs from 'node:fs';
import { pageFiles, pageHeaders } from '../shared/pageHeaders.mjs';

// suffix (after the link) -> { type, body }
export function loadListenPage() {
  return new Map([...pageFiles].map(([suffix, entry]) => [
    suffix,
    { type: entry.type, body: fs.readFileSync(entry.path) },
  ]));
}

// The page's headers for the relay's public origin: its socket may be
// opened at that origin only; over HTTPS, browsers are told to keep to it.
export function listenPageHeaders(origin) {
  const headers = pageHeaders(origin);
  if (origin.startsWith('https:')) headers['Strict-Transport-Security'] = 'max-age=31536000';
  return headers;
}
