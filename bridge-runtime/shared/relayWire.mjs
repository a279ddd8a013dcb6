// The Bridge-relay protocol, written once for both ends: the Bridge's
// uplink (bridge/uplink.mjs) opens the relay's bridgePath with its studio
// key as a bearer token, and the relay (relay/bridges.mjs) answers. Text
// messages are JSON objects with a "type"; binary ones are listen frames
// (listenWire.js), passed on as they came.
//
//   Bridge: hello -> relay: welcome (or refused, and a close)
//   Bridge: channels, position, frames, ceiling, rotate (answered by link), end (answered by ended)
//   relay:  listeners, tiers, received, ended
//   relay:  note (a listener's, for the Bridge to keep)
//   Bridge: note (one it kept, for every listener), notes (the session's
//           latest, after the welcome and when a session starts), noteRefused
//   both:   signal (a data channel for the frames, offered by the Bridge
//           only to a relay whose welcome says it takes one)
//
// Each message has a builder, for the end that writes it, and a reader, for
// the end that takes it, which returns null (or false) for anything the
// protocol does not allow.
import crypto from 'node:crypto';
import { frameHeaderSize, maxListenChannels } from './listenWire.js';
import { healthOf } from './pageMessages.mjs';
import { maxSessionNotes, noteRefusal, readNote, readNoteRequest } from './noteWire.js';
import { positionMessage, positionType, readPosition } from './playhead.js';
import { tierById } from './tiers/tiers.mjs';

export const relayProtocolVersion = 1;

// Where a Bridge connects at its relay.
export const bridgePath = '/bridge';

// A broadcast's link id: 128 random bits in base64url. The public link is
// the relay's origin and publicLinkPath(linkId); the id is its capability.
export const linkIdPattern = /^[A-Za-z0-9_-]{22}$/;
export const newLinkId = () => crypto.randomBytes(16).toString('base64url');
export const publicLinkPath = (linkId) => `/l/${linkId}/`;

// 256 random bits in base64url: the resume secret a new broadcast's Bridge
// gets (43 characters), and a studio's key alike.
export const secretPattern = /^[A-Za-z0-9_-]{43}$/;
export const newSecret = () => crypto.randomBytes(32).toString('base64url');

// A listener PIN is 6 to 64 digits ("" for none): anything shorter falls
// to guessing within a day even at the relay's slowed pace.
export const minPinDigits = 6;
export const maxPinLength = 64;
const pinPattern = new RegExp(`^[0-9]{${minPinDigits},${maxPinLength}}$`);
export const validPin = (pin) => pin === '' || (typeof pin === 'string' && pinPattern.test(pin));

// The most listeners one broadcast has, and so the most health entries a
// "listeners" message carries.
export const maxBroadcastListeners = 128;

// The largest frame a Bridge may send: 8192 stereo float frames (it sends
// at most 480), and so the largest message of all; a text message is at
// most maxTextBytes.
export const maxFrameCount = 8192;
export const maxBridgeMessageBytes = frameHeaderSize + maxFrameCount * 8;
export const maxTextBytes = 64 * 1024;

// Why a broadcast ended, as its Bridge and its pages are told: the producer
// asked for a new link or ended it, the Bridge stayed away past the grace
// period, or a new broadcast of the same studio needed its place.
export const endReason = Object.freeze({ rotated: 'rotated', ended: 'ended', expired: 'expired', replaced: 'replaced' });

export const messageType = Object.freeze({
  hello: 'hello',
  welcome: 'welcome',
  refused: 'refused',
  channels: 'channels',
  listeners: 'listeners',
  tiers: 'tiers',
  rotate: 'rotate',
  link: 'link',
  end: 'end',
  ended: 'ended',
  received: 'received',
  ceiling: 'ceiling',
  signal: 'signal',
  note: 'note',
  notes: 'notes',
  noteRefused: 'noteRefused',
  position: positionType,
});

// A text message as a JSON object with a string type, or null.
export function parseMessage(data) {
  try {
    const message = JSON.parse(data.toString('utf8'));
    return message && typeof message === 'object' && !Array.isArray(message) && typeof message.type === 'string' ? message : null;
  } catch {
    return null;
  }
}

// Whether a public link and its id agree: http(s), and the link's path is
// the id's.
export function validLink(link, linkId) {
  if (typeof link !== 'string' || typeof linkId !== 'string' || !linkIdPattern.test(linkId)) return false;
  try {
    const url = new URL(link);
    return (url.protocol === 'https:' || url.protocol === 'http:') && url.pathname === publicLinkPath(linkId);
  } catch {
    return false;
  }
}

// Bridge to relay.

// resume: null, or the { link, secret } of the broadcast to take back; pin:
// the listener PIN ("" for none).
export function helloMessage({ resume, pin }) {
  return JSON.stringify({ type: messageType.hello, version: relayProtocolVersion, resume, pin });
}

// { resume: null | { link, secret }, pin } or null.
export function readHello(message) {
  if (message.type !== messageType.hello || message.version !== relayProtocolVersion) return null;
  const { resume, pin } = message;
  if (pin !== undefined && pin !== null && !validPin(pin)) return null;
  if (resume !== undefined && resume !== null
    && (typeof resume !== 'object' || typeof resume.link !== 'string' || typeof resume.secret !== 'string')) return null;
  return { resume: resume ?? null, pin: pin ?? '' };
}

// The channel list goes up as the listen service sends it to its own pages
// ({"type":"channels","latencyMs":..,"channels":[...]}). The relay rebuilds
// it from its known fields only: its text, or null for anything else.
export function readChannels(message, maxChannels = maxListenChannels) {
  const { latencyMs, channels } = message;
  if (typeof latencyMs !== 'number' || !(latencyMs >= 0 && latencyMs <= 2000)) return null;
  if (!Array.isArray(channels) || channels.length > maxChannels) return null;
  const listed = [];
  for (const entry of channels) {
    if (!Number.isInteger(entry?.channel) || entry.channel < 0 || entry.channel > 0xffff) return null;
    if (typeof entry.name !== 'string' || entry.name.length > 1024 || typeof entry.master !== 'boolean') return null;
    listed.push({ channel: entry.channel, name: entry.name, master: entry.master });
  }
  return JSON.stringify({ type: messageType.channels, latencyMs, channels: listed });
}

// The song's position goes up as the listen service sends it to its own
// pages (playhead.js); the relay rebuilds it from its known fields, which
// gives the very text the Bridge sent: its text, or null for anything else.
export function readPositionText(message) {
  const position = readPosition(message);
  return position === null ? null : positionMessage(position.anchor);
}

export const rotateMessage = () => JSON.stringify({ type: messageType.rotate });
export const endMessage = () => JSON.stringify({ type: messageType.end });

// Relay to Bridge.

// The most data channels a Bridge's frames take at once, each its own
// association (peer connection) with a congestion window of its own: one
// association's window, halved at every loss, holds a lossy uplink's
// frames and their repeats back long before the line is full, and a
// frame's copies spread over several lanes are not all held up together.
export const maxUplinkLanes = 3;

// A new broadcast carries its resume secret; a resumed one, none.
// datagrams: the relay takes the frames on a data channel too, on as many
// as `lanes` at once.
export function welcomeMessage({ link, linkId, resumeSecret, graceS, datagrams = false, lanes = 1 }) {
  return JSON.stringify({
    type: messageType.welcome,
    link,
    linkId,
    resumeSecret: resumeSecret ?? null,
    resumed: !resumeSecret,
    graceS,
    datagrams,
    ...(datagrams ? { lanes } : {}),
  });
}

const validLanes = (lanes) => Number.isInteger(lanes) && lanes >= 1 && lanes <= maxUplinkLanes;

// { link, linkId, resumeSecret (null when resumed), resumed, datagrams,
// lanes } or null. A relay that names no lanes takes one.
export function readWelcome(message) {
  if (message.type !== messageType.welcome) return null;
  const { link, linkId, resumeSecret, resumed } = message;
  if (!validLink(link, linkId)) return null;
  if (!resumed && (typeof resumeSecret !== 'string' || !secretPattern.test(resumeSecret))) return null;
  return { link, linkId, resumeSecret: resumed ? null : resumeSecret, resumed: Boolean(resumed), datagrams: message.datagrams === true,
    lanes: validLanes(message.lanes) ? message.lanes : 1,
  };
}

export const refusedMessage = (reason) => JSON.stringify({ type: messageType.refused, reason });

// Why the relay refused the Bridge (no room, or another Bridge connected
// with the same studio key), as text fit for a log line.
export const readRefused = (message) => String(message.reason).slice(0, 200);

export const linkMessage = ({ link, linkId }) => JSON.stringify({ type: messageType.link, link, linkId });

// { link, linkId } or null.
export function readLink(message) {
  return validLink(message.link, message.linkId) ? { link: message.link, linkId: message.linkId } : null;
}

export const endedMessage = (reason) => JSON.stringify({ type: messageType.ended, reason });

// Whether the broadcast ended at its producer's request ("end"), rather
// than for a reason of the relay's.
export const endedByProducer = (message) => message.reason === endReason.ended;

// health: one entry per listener, its health or null.
export const listenersMessage = (health) => JSON.stringify({ type: messageType.listeners, listeners: health });

// The listeners' health, each rebuilt from its known fields (null for one
// that has not reported), at most maxListeners of them; or null.
export function readListeners(message, maxListeners = maxBroadcastListeners) {
  if (!Array.isArray(message.listeners)) return null;
  return message.listeners.slice(0, maxListeners).map((entry) => (
    entry && typeof entry === 'object' && !Array.isArray(entry) ? healthOf(entry) : null));
}

export const tiersMessage = (ids) => JSON.stringify({ type: messageType.tiers, tiers: ids });

// The known tier ids among the first few named, or null.
export function readTiers(message) {
  if (!Array.isArray(message.tiers)) return null;
  return message.tiers.slice(0, 16).filter((id) => typeof id === 'string' && tierById(id));
}

// What the relay has received from its Bridge on this connection (bytes of
// every message's payload), a few times a second while it grows: the Bridge
// sees its whole uplink's queue in what it sent and the relay has not.
// On the data channel, so far: datagramBytes arrived, lost frames that
// never came.
export const receivedMessage = (bytes, { datagramBytes = 0, lost = 0 } = {}) => JSON.stringify({ type: messageType.received, bytes, datagramBytes, lost });

// The bytes, or null.
export function readReceived(message) {
  return Number.isSafeInteger(message.bytes) && message.bytes >= 0 ? message.bytes : null;
}

// On the data channel: { datagramBytes, lost } (0 from a relay that does
// not say).
export function readDatagramsReceived(message) {
  const count = (value) => (Number.isSafeInteger(value) && value >= 0 ? value : 0);
  return { datagramBytes: count(message.datagramBytes), lost: count(message.lost) };
}

// Why a broadcast's listeners hear less than they picked: the Bridge's
// uplink does not carry more, or the producer allows no PCM over the relay.
export const ceilingReason = Object.freeze({ uplink: 'uplink', producer: 'producer' });

// The richest tier the Bridge uploads (null: any), and why. A Bridge sends it
// only to a relay that has shown it knows it (by a "received" message).
export const ceilingMessage = (tierId, reason) => JSON.stringify({ type: messageType.ceiling, tier: tierId, reason });

// { tier, reason } (tier null: no ceiling), or null for anything else.
export function readCeiling(message) {
  if (message.tier === null) return { tier: null, reason: null };
  const tier = typeof message.tier === 'string' ? tierById(message.tier) : null;
  if (!tier || !Object.values(ceilingReason).includes(message.reason)) return null;
  return { tier, reason: message.reason };
}

// Both ways: a description or candidate of a data channel the frames may
// take (shared/datagramPeer.mjs's shapes), on one of the uplink's lanes.
export const signalMessage = (signal, lane = 0) => JSON.stringify({ type: messageType.signal, signal, lane });

const maxDescriptionLength = 8192;
const maxCandidateLength = 512;

// The signal rebuilt from its known fields, with its lane (0 when none is
// named), or null.
export function readSignal(message) {
  const { signal } = message;
  const lane = message.lane ?? 0;
  if (!Number.isInteger(lane) || lane < 0 || lane >= maxUplinkLanes) return null;
  if ((signal?.type === 'offer' || signal?.type === 'answer') && typeof signal.sdp === 'string' && signal.sdp.length <= maxDescriptionLength) {
    return { type: signal.type, sdp: signal.sdp, lane };
  }
  if (signal?.type === 'candidate' && typeof signal.candidate === 'string' && signal.candidate.length <= maxCandidateLength
    && (signal.mid === undefined || (typeof signal.mid === 'string' && signal.mid.length <= 32))) {
    return { type: 'candidate', candidate: signal.candidate, mid: signal.mid ?? '0', lane };
  }
  return null;
}

// Notes (noteWire.js). The relay checks a listener's note to the same
// bounds as the Bridge, and passes it on with the listener's number at the
// relay (serial), by which the Bridge answers it.

// Relay to Bridge: request is readNoteRequest's (text, name, position, ref).
export const relayNoteMessage = (serial, { text, name, position, ref }) => JSON.stringify({
  type: messageType.note, from: serial, ref, text, name, position,
});

const serialOf = (value) => (Number.isSafeInteger(value) && value >= 1 ? value : null);
const refOf = (value) => (Number.isInteger(value) && value >= 1 && value <= 0x7fffffff ? value : null);

// { from, request } or null.
export function readRelayNote(message) {
  const from = serialOf(message.from);
  const request = readNoteRequest(message);
  return from === null || request.refused ? null : { from, request };
}

// Bridge to relay: a note kept (its JSON text), answered to the listener
// `to` (a serial, or null for a note of another listener) with its ref.
export const bridgeNoteMessage = (noteText, to, ref) => `{"type":"${messageType.note}","note":${noteText},"to":${to ?? null},"ref":${ref ?? null}}`;

// { note, to, ref } or null.
export function readBridgeNote(message) {
  const note = readNote(message.note);
  return note ? { note, to: serialOf(message.to), ref: refOf(message.ref) } : null;
}

export const bridgeNotesMessage = (noteTexts) => `{"type":"${messageType.notes}","notes":[${noteTexts.join(',')}]}`;

// The notes, each rebuilt from its known fields, or null.
export function readBridgeNotes(message) {
  if (!Array.isArray(message.notes) || message.notes.length > maxSessionNotes) return null;
  const notes = message.notes.map(readNote);
  return notes.includes(null) ? null : notes;
}

export const noteRefusedUpMessage = (to, ref, reason) => JSON.stringify({ type: messageType.noteRefused, to, ref, reason });

// { to, ref, reason } or null.
export function readNoteRefused(message) {
  const to = serialOf(message.to);
  return to !== null && Object.values(noteRefusal).includes(message.reason) ? { to, ref: refOf(message.ref), reason: message.reason } : null;
}
