// Every text the listen page shows, in one place. The page's HTML carries
// the first few as they are, so the first paint says them before any
// script has run; the elements marked data-text are filled from here.

// How the frames come: datagrams (a lost one never holds up the rest) or
// the WebSocket (where UDP does not get through).
const transportTexts = {
  datachannel: 'Transporte: datagramas (UDP)',
  wss: 'Transporte: WebSocket (TCP)',
};

export const texts = Object.freeze({
  title: 'Kelvora · ouvir',
  brand: 'Kelvora',
  startButton: 'Ouvir',
  quality: 'Qualidade',
  channels: 'Canais',
  solo: 'Solo',
  mute: 'Mudo',
  masterBadge: 'Fader Master',
  noChannels: 'Nenhum canal transmitindo agora.',

  connecting: 'Conectando…',
  reconnecting: 'Conexão perdida. Tentando de novo…',
  tapToListen: 'Toque em Ouvir para começar.',
  starting: 'Iniciando o áudio…',
  syncing: 'Sincronizando…',
  live: 'Ao vivo',
  waiting: 'Aguardando a transmissão.',
  paused: 'Pausado. Toque em Ouvir para continuar.',
  interrupted: 'O áudio foi interrompido (chamada, tela bloqueada ou outro app). Toque em Ouvir para continuar.',
  suspended: 'O navegador pausou o áudio. Toque em Ouvir para continuar.',
  startRefused: 'O navegador não deixou o áudio começar. Toque em Ouvir de novo.',
  audioFailed: (reason) => `O áudio não pôde começar: ${reason}`,

  // What this browser lacks, said as it is.
  insecure: 'Este endereço não é seguro (use https ou 127.0.0.1): o navegador não permite tocar áudio aqui.',
  noWebAudio: 'Este navegador não tem Web Audio: use uma versão recente do Chrome, Firefox, Safari ou Edge.',
  noWorklet: 'Este navegador não tem AudioWorklet, de que a página precisa para tocar: use uma versão recente do Chrome, Firefox, Safari ou Edge.',

  // Why the producer's link is over, from the relay's notice.
  ended: {
    rotated: 'O produtor trocou este link: peça o novo link a ele.',
    ended: 'O produtor encerrou esta transmissão.',
    expired: 'A transmissão terminou: o estúdio ficou fora do ar por tempo demais.',
    replaced: 'Esta transmissão foi substituída por outra do mesmo estúdio.',
  },
  endedOther: 'Este link foi encerrado pelo produtor.',

  // The tier heard, and why it is not the one picked.
  heard: (label, kbit) => (kbit === null ? label : `${label} · ${kbit.toLocaleString('pt-BR')} kbit/s`),
  slow: (label) => `Conexão lenta: qualidade reduzida para ${label}`,
  recovered: (label) => `Conexão recuperada: de volta a ${label}`,
  improving: (label, picked) => `Conexão melhorando: qualidade elevada para ${label} (escolhida: ${picked})`,
  // The pick does not fit the studio's upload, or the producer allows no
  // PCM here: the best tier that fits plays meanwhile.
  uplink: (label, picked) => `A conexão do estúdio não comporta ${picked} agora: tocando ${label}`,
  producer: (label, picked) => `O produtor não permite ${picked} neste link: tocando ${label}`,
  held: (picked) => `Muitas trocas seguidas: ${picked} entra em alguns segundos`,

  // The playout's figures; milliseconds said once.
  latency: ({ targetMs, delayMs, bufferMs, concealedMs, driftPpm, late, transport }) => {
    const raised = delayMs > targetMs ? ` (elevado para ${delayMs} pela variação da rede)` : '';
    return `Em ms: atraso alvo ${targetMs}${raised} · buffer ${bufferMs} · ocultado ${concealedMs}. `
      + `Deriva ${driftPpm} ppm · ${late} quadros atrasados. ${transportTexts[transport] ?? transportTexts.wss}`;
  },

  // Where the song is in what the listener hears: playing or stopped,
  // bar and beat where the host gives a tempo, then minutes and seconds.
  songPosition: ({ playing, bar, beat, seconds }) => {
    const whole = Math.floor(Math.abs(seconds));
    const clock = `${seconds < 0 ? '-' : ''}${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
    const bars = bar === null ? '' : ` · compasso ${bar}.${Math.floor(beat)}`;
    return `${playing ? 'Tocando' : 'Parado'}${bars} · ${clock}`;
  },

  sessionTitle: 'Kelvora · ao vivo',

  // Notes pinned to moments of the song.
  notesTitle: 'Notas',
  nameLabel: 'Seu nome (opcional)',
  noteLabel: 'Nota sobre o que você ouve',
  notePlaceholder: 'Ex.: a caixa está alta aqui',
  sendNote: 'Enviar nota',
  markMoment: 'Marcar momento',
  noteHint: 'A nota fica no momento em que você começou a escrever. Fora dos campos de texto, a tecla M marca o momento.',
  noNotes: 'Nenhuma nota ainda.',
  noteEmpty: 'Escreva a nota, ou use “Marcar momento”.',
  noteOffline: 'Sem conexão agora: a nota não foi enviada.',
  anonymous: 'Ouvinte',
  mark: 'Marca',
  // Bar and beat as a DAW counts them, then the song's time (m:ss,d).
  notePosition: (barBeat, time) => [barBeat, time].filter(Boolean).join(' · ') || 'sem posição',
  noteRefused: Object.freeze({
    invalid: 'A nota não foi aceita: só texto, numa linha.',
    long: 'Nota longa demais: até 500 caracteres (o nome, até 40).',
    rate: 'Muitas notas seguidas: espere alguns segundos.',
    busy: 'Muitas notas neste link agora: tente de novo em instantes.',
    full: 'Esta sessão já tem o máximo de notas (1.000).',
    away: 'O estúdio está fora do ar: tente de novo quando ele voltar.',
  }),
});
