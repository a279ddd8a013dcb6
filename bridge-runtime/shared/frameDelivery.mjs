// One frame to one listener, never waiting: a listener whose socket has
// more than maxBufferedBytes queued loses the frame, and one that stays that
// way for stalledCloseMs is to be cut off, so a slow listener never holds up
// the others. A frame sent is counted by the listener's tier adapter, which
// may move it to another tier; the page is told as soon as its queue has
// room (listenerOutbox.mjs). While the adapter probes a richer tier,
// padding follows the frame (tierAdapter.mjs).
// Returns "sent", "dropped", "stalled" (cut it off) or "tiers" (the tiers
// it needs changed: its own moved, or a switch from an old one is over).
import { frameCountOf, frameSampleRate, frameView } from './listenWire.js';
import { framesQueued, sendExtra, sendFrame, sendNote, transportQueued } from './listenerOutbox.mjs';
import { paddingMessage } from './tiers/frames.mjs';
import { tierMessage } from './tiers/tiers.mjs';

// Padding waits while the socket has this much queued of its own.
const maxPaddingBacklog = 16 * 1024;

export function deliverFrame(listener, frame, now, options, counts) {
  const { adapter } = listener;
  if (framesQueued(listener) > options.maxBufferedBytes) {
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
  const queued = () => framesQueued(listener);
  const view = frameView(frame);
  const padding = adapter.padding(frame, frameCountOf(view), frameSampleRate(view), now);
  if (padding > 0 && queued() < maxPaddingBacklog) {
    sendExtra(listener, paddingMessage(padding));
    adapter.sent(padding, now);
  }
  // The tier follows the line: what waits on it, not what this turn
  // gathered to send.
  const step = adapter.observe(transportQueued(listener), now);
  if (!step) return adapter.switchEnded(now) ? 'tiers' : 'sent';
  ++counts.tierSteps;
  sendNote(listener, 'tier', tierMessage(step.tier, adapter.picked, step.reason), options.maxBufferedBytes);
  return 'tiers';
}
