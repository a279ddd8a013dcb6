// The refusals the Bridge and the relay both answer with, each sentence said
// once: the Bridge's listen and studio services and the relay's server take
// them from here, and a sentence only one of them sends lives in that one's
// table (the studio page's, the relay's). A browser shows these bodies as
// they are, so they are in the listener's language, pt-BR.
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
