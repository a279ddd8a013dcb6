// Secrets a command takes (the studio key, the listener PIN) come from
// standard input or from a file, never from its arguments: every local user
// can read a process's command line. At a terminal the prompt does not echo
// what is typed; from a pipe, each secret is one line.
import { ConfigError } from './config.mjs';
import { readPrivateFile } from '../shared/privateFile.mjs';

// The first line of an owner-only file, without its line end. A file that
// another user owns, or that its group or others may read, is refused
// (UnsafeFileError): the secret in it may already be out.
export async function readSecretFile(file) {
  let text;
  try {
    text = await readPrivateFile(file);
  } catch (error) {
    if (error.code) throw new ConfigError(`cannot read ${file} (${error.code})`);
    throw error;
  }
  if (text === null) throw new ConfigError(`cannot read ${file} (ENOENT)`);
  return text.split(/\r?\n/)[0];
}

// Lines of a piped standard input, handed out one per call. The whole input
// is read on the first call (it is small: a key and a PIN).
export class PipedLines {
  #lines = null;

  constructor(stream) {
    this.stream = stream;
  }

  async next() {
    this.#lines ??= (await readAll(this.stream)).split(/\r?\n/);
    return this.#lines.shift() ?? '';
  }
}

const maxInputBytes = 64 * 1024;

function readAll(stream) {
  return new Promise((resolve, reject) => {
    let text = '';
    stream.setEncoding('utf8');
    stream.on('data', (part) => {
      text += part;
      if (text.length > maxInputBytes) {
        stream.destroy();
        reject(new ConfigError('standard input is too long for a key and a PIN'));
      }
    });
    stream.on('end', () => resolve(text));
    stream.on('error', reject);
  });
}

// Asks at a terminal without echoing the answer. Backspace removes the last
// character; Ctrl-C or Ctrl-D cancels.
export function promptHidden(question, { input = process.stdin, output = process.stderr } = {}) {
  return new Promise((resolve, reject) => {
    // Echo goes off before the question shows, so nothing typed in answer
    // can be echoed.
    input.setRawMode(true);
    output.write(question);
    let answer = '';
    const finish = (error) => {
      input.off('data', onData);
      input.setRawMode(false);
      input.pause();
      output.write('\n');
      if (error) reject(error);
      else resolve(answer);
    };
    const onData = (text) => {
      for (const character of text) {
        if (character === '\r' || character === '\n') return finish();
        if (character === '\u0003' || character === '\u0004') return finish(new ConfigError('cancelled'));
        if (character === '\u007f' || character === '\b') answer = [...answer].slice(0, -1).join('');
        else answer += character;
      }
    };
    input.setEncoding('utf8');
    input.on('data', onData);
    input.resume();
  });
}

// One secret: from its file when one was named, otherwise a hidden prompt at
// a terminal, otherwise the next line of the piped input.
export function secretReader({ input = process.stdin, output = process.stderr } = {}) {
  const piped = input.isTTY ? null : new PipedLines(input);
  return async (question, file) => {
    if (file !== undefined) return readSecretFile(file);
    if (piped) return piped.next();
    return promptHidden(question, { input, output });
  };
}
