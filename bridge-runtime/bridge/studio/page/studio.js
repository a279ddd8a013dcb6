// The producer's studio page. Opened from `launcher.mjs studio` with a
// one-time ticket in the fragment, it trades the ticket for a session
// cookie, takes the ticket out of the address bar, and then shows what the
// Bridge sends once a second over Server-Sent Events: the relay's state and
// link, the channels and every listener's playout health.

const byId = (id) => document.getElementById(id);
const statusLine = byId('status');
const relayState = byId('relay-state');
const relayHost = byId('relay-host');
const linkField = byId('link');
const copyButton = byId('copy');
const rotateButton = byId('rotate');
const endButton = byId('end');
const pinForm = byId('pin-form');
const pinField = byId('pin');
const pinState = byId('pin-state');
const pinSet = byId('pin-set');
const pinClear = byId('pin-clear');
const note = byId('note');
const channelRows = byId('channels').tBodies[0];
const listenerRows = byId('listeners').tBodies[0];

const stateTexts = {
  none: 'Relay nao configurado: o link abaixo so abre nesta maquina',
  connecting: 'Conectando ao relay...',
  connected: 'Conectado ao relay',
  offline: 'Sem conexao com o relay; tentando de novo',
  ended: 'Link encerrado; "Trocar link" cria um novo',
};
// A listener whose concealed time grew this recently is hearing gaps now.
const recentGapMs = 10000;
const armedMs = 5000;

let latest = null;
let busy = false;
let ticketRefused = false;
const concealedSeen = new Map();

function setStatus(text, kind = '') {
  statusLine.textContent = text;
  statusLine.className = kind;
}

function cell(row, text, className = '') {
  const element = row.insertCell();
  element.textContent = text;
  if (className) element.className = className;
  return element;
}

function renderRelay({ relay, localLink }) {
  relayState.textContent = stateTexts[relay.state] ?? relay.state;
  relayState.className = `state ${relay.state}`;
  relayHost.textContent = relay.configured ? relay.host : '';
  const link = relay.configured ? relay.link : localLink;
  if (linkField.value !== link) linkField.value = link;
  copyButton.disabled = link === '';
  rotateButton.disabled = busy || !relay.configured || !['connected', 'ended'].includes(relay.state);
  endButton.disabled = busy || relay.state !== 'connected';
  pinState.textContent = !relay.configured ? 'so com relay' : relay.pin ? 'definido' : 'nenhum';
  for (const control of [pinField, pinSet]) control.disabled = busy || !relay.configured;
  pinClear.disabled = busy || !relay.configured || !relay.pin;
}

function renderChannels({ channels }) {
  channelRows.replaceChildren();
  for (const channel of channels) {
    const row = channelRows.insertRow();
    row.className = 'channel';
    const name = cell(row, channel.name, 'name');
    if (channel.master) {
      const badge = document.createElement('span');
      badge.className = 'badge';
      badge.textContent = 'Fader Master';
      name.append(badge);
    }
    cell(row, `${Math.round(channel.latencyMs)} ms`, 'number');
    if (!channel.transmitting) cell(row, 'Transmit desligado', 'silent');
    else cell(row, channel.receiving ? 'recebendo' : 'sem audio', channel.receiving ? 'receiving' : 'silent');
  }
  byId('no-channels').hidden = channels.length > 0;
}

function hearingGaps(key, health, now) {
  const seen = concealedSeen.get(key);
  if (!seen || health.concealedMs !== seen.concealedMs) {
    concealedSeen.set(key, { concealedMs: health.concealedMs, changedAt: seen ? now : -Infinity });
  }
  return health.concealedMs > 0 && now - concealedSeen.get(key).changedAt < recentGapMs;
}

function renderListeners({ listeners }) {
  const now = Date.now();
  listenerRows.replaceChildren();
  for (const { where, number, tier, health } of listeners) {
    const row = listenerRows.insertRow();
    row.className = 'listener';
    const key = `${where}-${number}`;
    cell(row, `${where === 'relay' ? 'Relay' : 'Local'} ${number}`);
    if (!health) {
      cell(row, 'aguardando relatorio', 'silent');
      for (let i = 0; i < 5; ++i) cell(row, '-', 'number');
    } else {
      const gaps = hearingGaps(key, health, now);
      row.classList.toggle('gaps', gaps);
      cell(row, gaps ? 'ouvindo falhas' : 'ok');
      cell(row, `${Math.round(health.bufferMs)} ms`, 'number');
      cell(row, `${Math.round(health.targetMs)} ms`, 'number');
      cell(row, `${health.driftPpm.toFixed(1)} ppm`, 'number');
      cell(row, `${Math.round(health.concealedMs)} ms`, 'number');
      cell(row, String(Math.round(health.late)), 'number');
    }
    cell(row, tier);
  }
  byId('no-listeners').hidden = listeners.length > 0;
}

function render(snapshot) {
  latest = snapshot;
  renderRelay(snapshot);
  renderChannels(snapshot);
  renderListeners(snapshot);
}

async function post(path, body = {}) {
  const response = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    credentials: 'same-origin',
  });
  const answer = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(answer.error ?? `HTTP ${response.status}`);
  return answer;
}

async function act(path, body, done) {
  busy = true;
  if (latest) renderRelay(latest);
  note.textContent = 'Aguardando o relay...';
  try {
    note.textContent = done(await post(path, body));
  } catch (error) {
    note.textContent = `Nao foi possivel: ${error.message}`;
  } finally {
    busy = false;
    if (latest) renderRelay(latest);
  }
}

// Rotating or ending stops every page at the old link: a second click
// within a few seconds confirms.
function confirmed(button) {
  if (button.classList.contains('armed')) {
    clearTimeout(button.disarm);
    button.classList.remove('armed');
    button.textContent = button.dataset.label;
    return true;
  }
  button.classList.add('armed');
  button.textContent = button.dataset.confirm;
  button.disarm = setTimeout(() => {
    button.classList.remove('armed');
    button.textContent = button.dataset.label;
  }, armedMs);
  return false;
}

copyButton.addEventListener('click', async () => {
  try {
    await navigator.clipboard.writeText(linkField.value);
    note.textContent = 'Link copiado.';
  } catch {
    linkField.select();
    note.textContent = 'Selecionado: copie com Ctrl+C.';
  }
});

rotateButton.addEventListener('click', () => {
  if (confirmed(rotateButton)) act('relay/rotate', {}, () => 'Link trocado: quem estava no link antigo parou de ouvir.');
});

endButton.addEventListener('click', () => {
  if (confirmed(endButton)) act('relay/end', {}, () => 'Link encerrado.');
});

pinForm.addEventListener('submit', (event) => {
  event.preventDefault();
  const pin = pinField.value;
  if (pin === '') {
    note.textContent = 'Digite um PIN, ou use "Remover PIN".';
    return;
  }
  pinField.value = '';
  act('relay/pin', { pin }, pinDone);
});

pinClear.addEventListener('click', () => act('relay/pin', { pin: '' }, pinDone));

function pinDone({ pin, kept }) {
  const what = pin ? 'PIN definido: quem abrir o link agora precisa dele' : 'PIN removido';
  return `${what}.${kept ? '' : ' Vale ate o Bridge reiniciar.'} Quem ja esta ouvindo continua; "Trocar link" tira todos.`;
}

function listen() {
  const events = new EventSource('events');
  events.onopen = () => setStatus('Ao vivo', 'live');
  events.onmessage = ({ data }) => {
    setStatus('Ao vivo', 'live');
    render(JSON.parse(data));
  };
  events.onerror = () => {
    // A refusal (no session) closes the stream for good; a lost Bridge is
    // retried by the browser.
    if (events.readyState === EventSource.CLOSED) {
      setStatus(ticketRefused ? 'Este link ja foi usado ou expirou: rode "node bridge/launcher.mjs studio" de novo'
        : 'Sem acesso: rode "node bridge/launcher.mjs studio" para abrir de novo', 'bad');
    } else {
      setStatus('Bridge indisponivel; tentando de novo', 'bad');
    }
  };
}

async function start() {
  const ticket = location.hash.slice(1);
  // The ticket leaves the address bar (and the history) before it is used.
  if (ticket) history.replaceState(null, '', location.pathname);
  if (ticket) {
    try {
      await post('session', { ticket });
    } catch {
      // A page reloaded from an old address may still hold a session.
      ticketRefused = true;
    }
  }
  listen();
}

start();
