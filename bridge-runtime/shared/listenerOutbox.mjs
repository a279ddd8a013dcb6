// Everything the listener hub sends one listener goes through here, so that
// no listener's queue grows past maxBufferedBytes however much there is to
// say: a note (the channel list, a tier message) goes out at once while the
// socket's queue is within the bound, and is otherwise held, one of each
// kind, the latest replacing the one before, until the queue has room;
// frames (frameDelivery.mjs) go out only once nothing is held, so the page
// reads its notes in order before the frames that follow them. A listener
// that reads batches (listenWire.js) has its frames of one turn of the
// event loop gathered and sent as one message when the hub flushes them,
// or before any note: one send instead of one per channel. A listener
// whose data channel is open (listenerDatagrams.mjs) has its frames
// gathered the same way and sent on the channel in messages of at most
// maxDatagramBytes, each frame with its repeats (datagramRedundancy.js).
import { WebSocket } from 'ws';
import { groupFrames } from './datagramRedundancy.js';
import { batchBytes, writeBatch } from './listenWire.js';

// Whether the listener's frames take its data channel now.
export const onDatagrams = (listener) => listener.datagrams?.open === true;

export function hasRoom(socket, maxBufferedBytes) {
  return socket.readyState === WebSocket.OPEN && socket.bufferedAmount <= maxBufferedBytes;
}

// kind: what the note replaces ("channels", "tier", "position").
export function sendNote(listener, kind, text, maxBufferedBytes) {
  const { socket } = listener;
  if (socket.readyState !== WebSocket.OPEN) return;
  sendFrames(listener);
  if (!listener.held && socket.bufferedAmount <= maxBufferedBytes) {
    socket.send(text);
    return;
  }
  listener.held ??= new Map();
  listener.held.delete(kind);
  listener.held.set(kind, text);
}

// Sends what is held once the queue has room; whether nothing is held now.
export function sendHeld(listener, maxBufferedBytes) {
  if (!listener.held) return true;
  if (!hasRoom(listener.socket, maxBufferedBytes)) return false;
  for (const text of listener.held.values()) listener.socket.send(text);
  listener.held = null;
  return true;
}

// Bytes queued here, not yet handed to the socket.
export const gatheredBytes = (listener) => listener.gatheredBytes ?? 0;

// Bytes queued on the transport the listener's frames take: what its line
// has not carried off. Frames gathered here are not among them: they leave
// at the end of this turn of the event loop however fast the line is, and a
// turn that had many (a second's worth, after the process was held up) says
// nothing of the line.
export const transportQueued = (listener) =>
  (onDatagrams(listener) ? listener.datagrams.peer.bufferedAmount : listener.socket.bufferedAmount);

// Bytes on their way to the listener not yet sent: gathered here, and
// queued on the transport its frames take.
export const framesQueued = (listener) => transportQueued(listener) + gatheredBytes(listener);

// What the listener has received, for its tier adapter: what its page
// acknowledged of the WebSocket's frames, and what left on its data channel
// (partially reliable: a frame there is delivered or given up, and the
// channel's own queue is what waits).
export function acknowledge(listener, now) {
  const { datagramSent = 0 } = listener;
  if (listener.pageAcked === undefined && datagramSent === 0) return;
  const waiting = onDatagrams(listener) ? listener.datagrams.peer.bufferedAmount : 0;
  listener.adapter.acked((listener.pageAcked ?? 0) + datagramSent - waiting, now);
}

// A message that is not audio (the tier adapter's padding): on the frames'
// way.
export function sendExtra(listener, message) {
  if (onDatagrams(listener)) sendDatagram(listener, message);
  else listener.socket.send(message, { binary: true });
}

function sendDatagram(listener, message) {
  if (listener.datagrams.peer.send(message)) listener.datagramSent = (listener.datagramSent ?? 0) + message.byteLength;
}

// A frame for the listener: sent now, or gathered for sendFrames() if it
// reads batches or takes datagrams.
export function sendFrame(listener, frame) {
  if (!listener.batches && !onDatagrams(listener)) {
    listener.socket.send(frame, { binary: true });
    return;
  }
  (listener.gathered ??= []).push(frame);
  listener.gatheredBytes = gatheredBytes(listener) + frame.length;
}

// Sends what was gathered: one frame alone, several as a batch, whose
// header and lengths its tier adapter counts as sent too (the page
// acknowledges whole messages).
export function sendFrames(listener) {
  const frames = listener.gathered;
  if (!frames) return;
  listener.gathered = null;
  listener.gatheredBytes = 0;
  if (listener.socket.readyState !== WebSocket.OPEN) return;
  if (onDatagrams(listener)) {
    sendDatagrams(listener, frames);
    return;
  }
  if (frames.length === 1) {
    listener.socket.send(frames[0], { binary: true });
    return;
  }
  const size = batchBytes(frames);
  listener.socket.send(writeBatch(Buffer.allocUnsafe(size), frames), { binary: true });
  listener.adapter.sent(size - frames.reduce((sum, frame) => sum + frame.length, 0), Date.now());
}

function sendDatagrams(listener, own) {
  const now = Date.now();
  const groups = listener.redundancy ? listener.redundancy.messages(own) : groupFrames(own);
  // The repeats and the batches' headers and lengths, beyond the frames'
  // own bytes.
  let overhead = -own.reduce((sum, frame) => sum + frame.length, 0);
  for (const group of groups) {
    if (group.length === 1) {
      sendDatagram(listener, group[0]);
      overhead += group[0].length;
      continue;
    }
    const size = batchBytes(group);
    sendDatagram(listener, writeBatch(Buffer.allocUnsafe(size), group));
    overhead += size;
  }
  if (overhead > 0) listener.adapter.sent(overhead, now);
  acknowledge(listener, now);
}
