// Resolves once the server listens, rejects with its error (EADDRINUSE...):
// a port taken by another process is an error, never shared.
export function listenOn(server, port, host) {
  return new Promise((resolve, reject) => {
    const fail = (error) => reject(error);
    server.once('error', fail);
    server.listen({ port, host, exclusive: true }, () => {
      server.off('error', fail);
      resolve();
    });
  });
}
