// A small JSON request body, read whole up to a bound. Resolves with the
// parsed value, or with { tooLarge: true } / { malformed: true }, so the
// caller answers 413 or 400 before anything is acted on.
export function readJsonBody(request, maxBytes) {
  return new Promise((resolve) => {
    if (Number(request.headers['content-length'] ?? 0) > maxBytes) {
      resolve({ tooLarge: true });
      return;
    }
    const parts = [];
    let size = 0;
    let done = false;
    const finish = (result) => {
      if (done) return;
      done = true;
      resolve(result);
    };
    request.on('data', (part) => {
      size += part.length;
      if (size > maxBytes) finish({ tooLarge: true });
      else if (!done) parts.push(part);
    });
    request.on('end', () => {
      try {
        finish({ value: JSON.parse(Buffer.concat(parts).toString('utf8')) });
      } catch {
        finish({ malformed: true });
      }
    });
    request.on('error', () => finish({ malformed: true }));
  });
}
