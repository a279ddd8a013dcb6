// The plug-in instances the Bridge knows: what each one last reported, its
// audio stream, and which one holds "Fader Master". Bounded in count; an
// instance that stops sending audio loses its stream, and one that stops
// reporting (or only ever sent audio) is forgotten.
import { EventEmitter } from 'node:events';
import { maxListenChannels } from '../shared/listenWire.js';
import { StreamBuffer } from './streamBuffer.mjs';

export const registryDefaults = Object.freeze({
  // Each instance is a channel of the broadcast, and a listen page plays
  // no more channels than this.
  maxInstances: maxListenChannels,
  audioIdleMs: 3000,
  reportIdleMs: 10000,
});

const receivingWindowMs = 1000;

// Emits 'channels' whenever the list that listen pages show has changed,
// and 'playhead' (channel, playhead, now) for each host position a listed
// instance reports (playheadReport.mjs), for the song position of its audio.
export class InstanceRegistry extends EventEmitter {
  constructor(options = {}) {
    super();
    this.options = { ...registryDefaults, ...options };
    this.instances = new Map();
    this.masterId = null;
    this.nextNumber = 1;
    this.counts = { refusedInstances: 0 };
    this.listing = this.#listingKey();
  }

  get size() {
    return this.instances.size;
  }

  // Instances that have reported: audio alone may come from anyone on this machine.
  get reportedCount() {
    let count = 0;
    for (const instance of this.instances.values()) if (instance.reported) ++count;
    return count;
  }

  // Takes a validated report; returns the reply's "faderMaster", or null when
  // the table is full of reported instances.
  report(id, report, now) {
    if (!report.present) {
      this.remove(id);
      return false;
    }

    let instance = this.instances.get(id);
    if (!instance) {
      if (this.instances.size >= this.options.maxInstances && !this.#evictAudioOnly()) {
        ++this.counts.refusedInstances;
        return null;
      }
      instance = this.#add(id);
    }

    // Only a change of the switch on the plug-in's side moves "Fader Master";
    // switching it on in one instance takes it from every other one.
    if (typeof report.faderMaster === 'boolean') {
      if (!instance.reported || instance.faderMaster !== report.faderMaster) {
        if (report.faderMaster) this.masterId = id;
        else if (this.masterId === id) this.masterId = null;
      }
      instance.faderMaster = report.faderMaster;
    }

    instance.reported = true;
    instance.enabled = report.enabled;
    instance.lastReportAt = now;
    if (typeof report.latencyMs === 'number') instance.latencyMs = report.latencyMs;
    if (typeof report.name === 'string') instance.name = report.name;

    this.#announceIfChanged();
    if (report.playhead && instance.enabled) this.emit('playhead', instance.number, report.playhead, now);
    return this.masterId === id;
  }

  remove(id) {
    if (!this.instances.delete(id)) return;
    if (this.masterId === id) this.masterId = null;
    this.#announceIfChanged();
  }

  // Takes one parsed packet; returns the chunks to send to listeners, each
  // tagged with the instance's channel number.
  audio(packet, now) {
    let instance = this.instances.get(packet.instanceId);
    if (!instance) {
      if (this.instances.size >= this.options.maxInstances) {
        ++this.counts.refusedInstances;
        return [];
      }
      instance = this.#add(packet.instanceId);
    }

    instance.stream ??= new StreamBuffer();
    const chunks = instance.stream.push(packet, now);
    // Late, duplicate and stray packets do not keep a stream alive: only a
    // packet the stream takes does.
    if (!instance.stream.accepted) return this.#forListeners(instance, chunks);

    instance.lastAudioAt = now;
    if (instance.packetName !== packet.channelName) {
      instance.packetName = packet.channelName;
      this.#announceIfChanged();
    }
    return this.#forListeners(instance, chunks);
  }

  // Called a few times a second: releases held packets, expires silent
  // streams and forgotten instances. Returns chunks for listeners.
  sweep(now) {
    const chunks = [];
    for (const instance of [...this.instances.values()]) {
      if (instance.stream) chunks.push(...this.#forListeners(instance, instance.stream.flush(now)));

      const audioIdle = now - instance.lastAudioAt > this.options.audioIdleMs;
      if (audioIdle) instance.stream = null;

      const forgotten = instance.reported
        ? now - instance.lastReportAt > this.options.reportIdleMs
        : audioIdle;
      if (forgotten) {
        this.instances.delete(instance.id);
        if (this.masterId === instance.id) this.masterId = null;
      }
    }
    this.#announceIfChanged();
    return chunks;
  }

  // What a listen page shows: every enabled, reported instance, the "Fader
  // Master" first, then in order of arrival; and the playout target, the
  // largest latency any of them asks for.
  channels() {
    const listed = [...this.instances.values()].filter((instance) => instance.reported && instance.enabled);
    listed.sort((a, b) => (b.id === this.masterId) - (a.id === this.masterId) || a.number - b.number);
    return {
      latencyMs: listed.reduce((most, instance) => Math.max(most, instance.latencyMs), 0),
      channels: listed.map((instance) => ({
        channel: instance.number,
        name: instance.name || instance.packetName || 'Channel',
        master: instance.id === this.masterId,
      })),
    };
  }

  // Every reported instance as the producer's studio page lists it, in the
  // listen pages' order; "receiving" when its audio came within the last
  // second.
  overview(now) {
    const listed = [...this.instances.values()].filter((instance) => instance.reported);
    listed.sort((a, b) => (b.id === this.masterId) - (a.id === this.masterId) || a.number - b.number);
    return listed.map((instance) => ({
      channel: instance.number,
      name: instance.name || instance.packetName || 'Channel',
      master: instance.id === this.masterId,
      latencyMs: instance.latencyMs,
      transmitting: instance.enabled,
      receiving: instance.stream !== null && now - instance.lastAudioAt <= receivingWindowMs,
    }));
  }

  streamStats() {
    let pendingPackets = 0;
    for (const instance of this.instances.values()) pendingPackets += instance.stream?.pendingCount ?? 0;
    return { instances: this.instances.size, pendingPackets };
  }

  #add(id) {
    const instance = {
      id,
      number: this.#freeNumber(),
      reported: false,
      enabled: false,
      faderMaster: false,
      latencyMs: 0,
      name: '',
      packetName: '',
      lastReportAt: 0,
      lastAudioAt: 0,
      stream: null,
    };
    this.instances.set(id, instance);
    return instance;
  }

  // Channel numbers travel as 16-bit values; skip any still in use.
  #freeNumber() {
    const used = new Set([...this.instances.values()].map((instance) => instance.number));
    while (used.has(this.nextNumber) || this.nextNumber === 0) this.nextNumber = (this.nextNumber + 1) & 0xffff;
    const number = this.nextNumber;
    this.nextNumber = (this.nextNumber + 1) & 0xffff;
    return number;
  }

  // A reported instance always finds room: it takes the place of the
  // oldest instance known only from audio, which anyone on this machine can send.
  #evictAudioOnly() {
    let oldest = null;
    for (const instance of this.instances.values()) {
      if (!instance.reported && (!oldest || instance.lastAudioAt < oldest.lastAudioAt)) oldest = instance;
    }
    if (!oldest) return false;
    this.instances.delete(oldest.id);
    return true;
  }

  #forListeners(instance, chunks) {
    if (!(instance.reported && instance.enabled)) return [];
    return chunks.map((chunk) => ({ channel: instance.number, ...chunk }));
  }

  #listingKey() {
    return JSON.stringify(this.channels());
  }

  #announceIfChanged() {
    const listing = this.#listingKey();
    if (listing === this.listing) return;
    this.listing = listing;
    this.emit('channels');
  }
}
