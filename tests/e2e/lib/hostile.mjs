// What the suites that play a hostile client share: the probe that an ordinary client is still
// served, and raw sockets that write bytes and collect whatever comes back.
//
//   await assertServed(svc, what, {tls?})  the process is running and GET /healthz answers 200
//                                     within a second, on a connection of its own
//   const peer = await openRaw({port, tls?, alpn?, from?})  a raw connection; peer.socket, peer.data()
//                                     (every byte received so far), await peer.closed (resolves
//                                     once the server ended the connection or it broke);
//                                     `from` is the loopback source address
//   sleep(ms)
import assert from 'node:assert/strict';
import net from 'node:net';
import tls from 'node:tls';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function assertServed(svc, what, { tls: useTls = false } = {}) {
  assert.equal(svc.server.child.exitCode, null, `${what}: the process ended\n${svc.server.stderr()}`);
  assert.equal(svc.server.child.signalCode, null, `${what}: the process was killed\n${svc.server.stderr()}`);
  const started = Date.now();
  const status = await new Promise((resolve) => {
    const socket = useTls
      ? tls.connect({ port: svc.port, host: '127.0.0.1', rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] })
      : net.connect({ port: svc.port, host: '127.0.0.1' });
    const chunks = [];
    const timer = setTimeout(() => {
      socket.destroy();
      resolve('no answer within a second');
    }, 1000);
    socket.on(useTls ? 'secureConnect' : 'connect', () =>
      socket.write(`GET /healthz HTTP/1.1\r\nhost: 127.0.0.1:${svc.port}\r\nconnection: close\r\n\r\n`),
    );
    socket.on('data', (c) => chunks.push(c));
    const done = () => {
      clearTimeout(timer);
      const m = /^HTTP\/1\.1 (\d{3})/.exec(Buffer.concat(chunks).toString('latin1'));
      resolve(m ? Number(m[1]) : 'no status line');
    };
    socket.on('end', done);
    socket.on('error', done);
  });
  assert.equal(status, 200, `${what}: /healthz after ${Date.now() - started} ms\n${svc.server.stderr()}`);
}

export function openRaw({ port, host = '127.0.0.1', tls: useTls = false, alpn, from } = {}) {
  return new Promise((resolve, reject) => {
    const local = from === undefined ? {} : { localAddress: from };
    const socket = useTls
      ? tls.connect({ port, host, rejectUnauthorized: false, ALPNProtocols: alpn ?? ['http/1.1'], ...local })
      : net.connect({ port, host, ...local });
    const chunks = [];
    let settle;
    const closed = new Promise((r) => {
      settle = r;
    });
    socket.on('data', (c) => chunks.push(c));
    socket.on('end', () => settle());
    socket.on('close', () => settle());
    socket.on('error', () => settle());
    socket.once(useTls ? 'secureConnect' : 'connect', () =>
      resolve({ socket, closed, data: () => Buffer.concat(chunks) }),
    );
    socket.once('error', reject);
  });
}
