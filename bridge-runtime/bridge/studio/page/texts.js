// Every text of the studio page, in one place: what the page shows and the
// sentences the studio service answers it with. The page's HTML carries the
// ones it paints first as they are, each element marked data-text (or
// data-text-<attribute> for an attribute) and filled from here; the service
// imports this same file. Units are said once, in the column headings.
// The plug-in's own names ("Transmit", "Fader Master") stay as it shows them.

const launch = '“node bridge/launcher.mjs studio”';

export const texts = Object.freeze({
  title: 'Kelvora · estúdio',
  brand: 'Kelvora',
  heading: 'estúdio',

  connecting: 'Conectando…',
  live: 'Ao vivo',
  bridgeAway: 'Bridge indisponível; tentando de novo…',
  ticketUsed: `Este endereço já foi usado ou expirou: rode ${launch} de novo.`,
  noAccess: `Sem acesso: rode ${launch} para abrir a página de novo.`,

  linkTitle: 'Link de escuta',
  linkField: 'Link',
  noLink: 'Sem link agora',
  copy: 'Copiar',
  copied: 'Link copiado.',
  copySelected: 'Link selecionado: copie com Ctrl+C.',
  rotate: 'Trocar link',
  rotateConfirm: 'Confirmar troca?',
  end: 'Encerrar',
  endConfirm: 'Confirmar encerramento?',
  rotated: 'Link trocado: quem estava no link antigo parou de ouvir.',
  ended: 'Link encerrado.',
  relayState: Object.freeze({
    none: 'Relay não configurado: o link abaixo só abre nesta máquina',
    connecting: 'Conectando ao relay…',
    connected: 'Conectado ao relay',
    offline: 'Sem conexão com o relay; tentando de novo…',
    ended: 'Link encerrado; “Trocar link” cria um novo',
  }),
  waitingForRelay: 'Aguardando o relay…',
  failed: (reason) => `Não foi possível: ${reason}`,

  pinLabel: 'PIN dos ouvintes:',
  pinState: Object.freeze({ relayOnly: 'só com relay', set: 'definido', none: 'nenhum' }),
  pinField: 'Novo PIN (6 dígitos ou mais)',
  pinSet: 'Definir PIN',
  pinClear: 'Remover PIN',
  pinMissing: 'Digite um PIN ou use “Remover PIN”.',
  pinDone: ({ pin, kept }) => `${pin ? 'PIN definido: quem abrir o link agora precisa dele.' : 'PIN removido.'}`
    + `${kept ? '' : ' Vale até o Bridge reiniciar.'} Quem já está ouvindo continua; “Trocar link” tira todos.`,

  channelsTitle: 'Canais',
  channelColumn: 'Canal',
  latencyColumn: 'Latência alvo (ms)',
  audioColumn: 'Áudio',
  noChannels: 'Nenhum canal transmitindo agora.',
  masterBadge: 'Fader Master',
  receiving: 'recebendo',
  noAudio: 'sem áudio',
  transmitOff: '“Transmit” desligado',

  listenersTitle: 'Ouvintes',
  listenerColumn: 'Ouvinte',
  stateColumn: 'Estado',
  bufferColumn: 'Buffer (ms)',
  targetColumn: 'Alvo (ms)',
  driftColumn: 'Deriva (ppm)',
  concealedColumn: 'Ocultado (ms)',
  lateColumn: 'Quadros atrasados',
  tierColumn: 'Qualidade',
  transportColumn: 'Transporte',
  // How frames travel: datagrams (a lost one holds up nothing) or the
  // WebSocket (where UDP does not get through).
  transport: Object.freeze({ datachannel: 'datagramas (UDP)', wss: 'WebSocket (TCP)' }),
  uplinkTransport: (name) => `· envio por ${name}`,
  noListeners: 'Nenhum ouvinte agora.',
  listener: (where, number) => `${where === 'relay' ? 'Relay' : 'Local'} ${number}`,
  awaitingReport: 'aguardando relatório',
  hearingGaps: 'ouvindo falhas',
  fine: 'ok',
  noFigure: '–',
  figure: (value, digits = 0) => value.toLocaleString('pt-BR', { minimumFractionDigits: digits, maximumFractionDigits: digits }),

  notesTitle: 'Notas dos ouvintes',
  sessionLabel: 'Sessão',
  sessionCurrent: (started) => `Atual, desde ${started}`,
  sessionEarlier: (started) => started,
  sessionStarted: (at) => new Date(at).toLocaleString('pt-BR', { dateStyle: 'short', timeStyle: 'short' }),
  exportMidi: 'Exportar marcadores (MIDI)',
  exportCsv: 'Exportar planilha (CSV)',
  exported: (file) => `Arquivo salvo: ${file}`,
  momentColumn: 'Momento',
  whoColumn: 'Quem',
  noteColumn: 'Nota',
  doneColumn: 'Feita',
  doneLabel: (id) => `Nota ${id} feita`,
  noNotes: 'Nenhuma nota nesta sessão.',
  notesHint: 'Os ouvintes anotam momentos da música na página deles; as notas aparecem aqui.',
  // A listener who gave no name, and a note that only marks the moment.
  anonymous: 'Ouvinte',
  mark: 'Marca',
  // Bar and beat as a DAW counts them, then the song's time (m:ss,d).
  position: (barBeat, time) => [barBeat, time].filter(Boolean).join(' · ') || 'sem posição',
  // In the files: the marker track's name, a marker's text, the CSV's columns.
  markerTrack: 'Notas Kelvora',
  markerText: ({ name, text }) => [name, text].filter(Boolean).join(': ') || 'Marca',
  csvColumns: Object.freeze(['Nº', 'Segundos', 'Compasso', 'Tempo', 'PPQ', 'BPM', 'Fórmula de compasso', 'Quem', 'Nota', 'Feita', 'Anotada em']),
  csvYes: 'sim',
  csvNo: 'não',
  fileName: (session, extension) => `kelvora-notas-${session}.${extension}`,

  // What the studio service answers a refused request with; the page shows
  // an action's refusal after "Não foi possível:".
  refusals: Object.freeze({
    foreignHost: 'Endereço não permitido',
    foreignOrigin: 'Origem não permitida',
    noSession: `Sem sessão do estúdio: rode ${launch} de novo.`,
    tooLarge: 'Pedido grande demais',
    ticketRefused: 'Este endereço já foi usado ou expirou.',
    noRelay: 'Nenhum relay configurado.',
    pinRefused: 'O PIN tem de 6 a 64 dígitos (0 a 9).',
    relayOffline: 'O relay não está conectado.',
    relayNoAnswer: 'O relay não respondeu a tempo.',
    internal: 'Erro interno do Bridge; veja o log dele.',
    noNoteSession: 'Sessão de notas não encontrada.',
    noNote: 'Nota não encontrada.',
  }),
});
