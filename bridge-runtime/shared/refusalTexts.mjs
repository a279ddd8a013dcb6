// The refusals the Bridge and the relay both answer with, each sentence said
// once: the listen service and the studio page's service on the Bridge, the
// relay's server, each with a table of its own for the sentences only it
// sends. A browser shows these bodies as they are, so they are the
// listener's language, pt-BR.
export const refusalTexts = Object.freeze({
  badRequest: 'Pedido inválido',
  notFound: 'Não encontrado',
  methodNotAllowed: 'Método não permitido',
});

// The same sentences as plain-text bodies: each on a line of its own.
export function asBodies(sentences) {
  return Object.freeze(Object.fromEntries(Object.entries(sentences).map(([key, text]) => [key, `${text}\n`])));
}

export const refusalBodies = asBodies(refusalTexts);
