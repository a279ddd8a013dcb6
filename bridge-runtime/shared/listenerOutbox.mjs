// Everything the listener hub sends one listener goes through here, so that
// no listener's queue grows past maxBufferedBytes however much there is to
// say: a note (the channel list, a tier message) goes out at once while the
// socket's queue is within the bound, and is otherwise held, one of each
// kind, the latest replacing the one before, until the queue has room;
// frames (frameDelivery.mjs) go out only once nothing is held, so the page
// reads its notes in order before the frames that follow them.
import { WebSocket } from 'ws';

export function hasRoom(socket, maxBufferedBytes) {
  return socket.readyState === WebSocket.OPEN && socket.bufferedAmount <= maxBufferedBytes;
}

// kind: what the note replaces ("channels", "tier").
export function sendNote(listener, kind, text, maxBufferedBytes) {
  const { socket } = listener;
  if (socket.readyState !== WebSocket.OPEN) return;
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
