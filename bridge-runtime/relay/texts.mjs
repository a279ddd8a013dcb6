// Every text the relay itself shows a listener, in one place: its PIN form
// and the bodies of the requests it refuses. The listen page's own texts are
// in page/texts.js and the refusals the Bridge sends too in
// shared/refusalTexts.mjs; this table refers to those rather than saying
// them again.
import { texts as pageTexts } from '../page/texts.js';
import { asBodies, refusalTexts } from '../shared/refusalTexts.mjs';

export const relayTexts = Object.freeze({
  // The form a link with a PIN shows first.
  pinForm: Object.freeze({
    title: 'Kelvora · PIN',
    heading: 'Kelvora',
    prompt: 'Esta transmissão pede um PIN: peça-o a quem lhe enviou o link.',
    label: 'PIN',
    submit: 'Entrar',
    wrong: 'PIN incorreto. Tente de novo.',
  }),

  // Plain-text bodies, each on a line of its own.
  refusals: asBodies({
    ...refusalTexts,
    tooManyTries: 'Tentativas demais. Espere um pouco e tente de novo.',
    pinLocked: 'PIN errado vezes demais neste link: ele está bloqueado por um tempo. Espere e tente de novo.',
    linkEnded: pageTexts.endedOther,
    pinNeeded: 'Este link pede um PIN.',
  }),
});
