// What the studio page shows, gathered in one object: the relay's state and
// link, the channels, and every listener's playout health. Built fresh for
// each update; the page renders it as it is.

import { tierById } from '../../shared/tiers/tiers.mjs';

export function studioSnapshot({ registry, listen, uplink, notes = null, now }) {
  const relay = uplink ? {
    configured: true,
    state: uplink.state,
    host: new URL(uplink.config.endpoint).host,
    link: uplink.publicLink,
    pin: uplink.config.pin !== '',
    // The way the frames go up: "datachannel" or "wss" ("" while not connected).
    transport: uplink.state === 'connected' ? uplink.transport : '',
  } : { configured: false, state: 'none', host: '', link: '', pin: false, transport: '' };
  // A local listener's frames always come on its socket.
  const listener = (where) => (health, index) => ({
    where, number: index + 1, tier: tierById(health?.tier)?.label ?? '', transport: health ? health.transport ?? 'wss' : '', health,
  });
  return {
    relay,
    localLink: listen.link,
    channels: registry.overview(now),
    latencyMs: registry.channels().latencyMs,
    listeners: [
      ...listen.health().map(listener('local')),
      ...(uplink?.listenerHealth ?? []).map(listener('relay')),
    ],
    // The sessions of notes there are (the current one first); the notes
    // themselves come as events of their own.
    notes: notes ? { session: notes.session.id, sessions: notes.store.sessions() } : null,
  };
}
