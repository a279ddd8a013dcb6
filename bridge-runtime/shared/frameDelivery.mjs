// One frame to one listener, never waiting: a listener whose socket has
// more than maxBufferedBytes queued loses the frame, and one that stays that
// way for stalledCloseMs is to be cut off, so a slow listener never holds up
// the others. A frame sent is counted by the listener's tier adapter, which
// may move it to another tier; the page is told as soon as its queue has
// room (listenerOutbox.mjs).
// Returns "sent", "dropped", "stalled" (cut it off) or "tiers" (the tiers
// it needs changed: its own moved, or a switch from an old one is over).
import { gatheredBytes, sendFrame, sendNote } from './listenerOutbox.mjs';
import { tierMessage } from './tiers/tiers.mjs';

export function deliverFrame(listener, frame, now, options, counts) {
  const { socket, adapter } = listener;
  if (socket.bufferedAmount + gatheredBytes(listener) > options.maxBufferedBytes) {
    ++counts.framesDropped;
    listener.stalledSince ??= now;
    if (now - listener.stalledSince <= options.stalledCloseMs) return 'dropped';
    ++counts.stalledClosed;
    return 'stalled';
  }
  listener.stalledSince = null;
  ++counts.framesSent;
  sendFrame(listener, frame);
  adapter.sent(frame.length, now);
  const step = adapter.observe(socket.bufferedAmount + gatheredBytes(listener), now);
  if (!step) return adapter.switchEnded(now) ? 'tiers' : 'sent';
  ++counts.tierSteps;
  sendNote(listener, 'tier', tierMessage(step.tier, adapter.picked, step.reason), options.maxBufferedBytes);
  return 'tiers';
}
