// Requests whose client has gone before their handler starts are not served: pipelined
// HTTP/1.1 requests behind which the client reset the connection, and HTTP/2 streams of a
// connection the client reset, run no handler and record no "download". To make the order
// certain the server is held stopped (SIGSTOP) while the requests and the reset reach its
// socket, so that it finds both when it goes on.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { bundleEnvelope, call } from './lib/api_client.mjs';
import { startService } from './lib/harness.mjs';
import { eventually } from './lib/http_client.mjs';
import { H2, assertServed, kernelSockets, openH2, openRaw } from './lib/hostile.mjs';

// The server's end of the connection whose client port is `clientPort`, as the kernel lists it:
// its socket inode and the bytes waiting in its receive queue; undefined once it is gone.
function serverSide(serverPort, clientPort) {
  const side = kernelSockets().find((s) => s.localPort === serverPort && s.remotePort === clientPort);
  return side && { inode: side.inode, rxQueue: side.rxQueue };
}

// Whether the process still has the socket open: the connection is over, with every handler it
// ran, once it has not.
function holdsSocket(pid, inode) {
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      if (readlinkSync(`/proc/${pid}/fd/${fd}`) === `socket:[${inode}]`) return true;
    } catch {
      // closed meanwhile
    }
  }
  return false;
}

// Whether every thread of the process has stopped.
function stopped(pid) {
  return readdirSync(`/proc/${pid}/task`).every((task) => {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${task}/stat`, 'utf8');
      return stat.slice(stat.lastIndexOf(')') + 2).startsWith('T');
    } catch {
      return true; // the thread has ended
    }
  });
}

describe('requests of a client that reset its connection before their turn', () => {
  let svc;
  let user;
  let token;
  const path = '/api/v1/sync/bundles/config';
  before(async () => {
    svc = await startService('sqlite');
    user = await svc.db.seedUser({ key_generation: 1, envelope: '{}' });
    token = (await svc.db.seedSession({ userId: user.id })).token;
    const put = await call(svc.port, 'PUT', path, { token, headers: { 'if-match': '0' }, body: bundleEnvelope(1024) });
    assert.equal(put.status, 200, put.text);
  });
  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });

  const downloads = async () =>
    Number((await svc.db.sql("SELECT COUNT(*) AS n FROM kr_events WHERE action='download' AND user_id=$1", [user.id]))[0].n);

  // `open` gives a connection the server is serving and a function that sends the requests on
  // it; they and a reset reach the server while it is stopped.
  async function sentThenReset(open) {
    const pid = svc.server.child.pid;
    const before = await downloads();
    const { socket, send } = await open();
    const side = await eventually(() => serverSide(svc.port, socket.localPort), { what: "the server's socket" });
    process.kill(pid, 'SIGSTOP');
    try {
      await eventually(() => stopped(pid), { what: 'the server stopped' });
      const bytes = send();
      await eventually(() => (serverSide(svc.port, socket.localPort)?.rxQueue ?? 0) >= bytes, { what: 'the requests received' });
      socket.resetAndDestroy();
      await eventually(() => serverSide(svc.port, socket.localPort) === undefined, { what: 'the reset received' });
    } finally {
      process.kill(pid, 'SIGCONT');
    }
    await eventually(() => !holdsSocket(pid, side.inode), { timeoutMs: 30_000, what: 'the end of the connection' });
    return (await downloads()) - before;
  }

  test('HTTP/1.1: pipelined requests behind which the connection was reset are not served', async () => {
    const ran = await sentThenReset(async () => {
      const peer = await openRaw({ port: svc.port });
      peer.socket.write(`GET /healthz HTTP/1.1\r\nhost: 127.0.0.1:${svc.port}\r\n\r\n`);
      await eventually(() => /^HTTP\/1\.1 200[^]*\r\n\r\n[^]*"ok"/.test(peer.data().toString('latin1')), { what: 'the first answer' });
      const get = `GET ${path} HTTP/1.1\r\nhost: 127.0.0.1:${svc.port}\r\nauthorization: Bearer ${token}\r\n\r\n`;
      return {
        socket: peer.socket,
        send: () => {
          peer.socket.write(get.repeat(4));
          return get.length * 4;
        },
      };
    });
    assert.equal(ran, 0, `${ran} of 4 downloads ran`);
    await assertServed(svc, 'after the reset connection');
  });

  test('HTTP/2: streams of a connection reset before their handlers started are not served', async () => {
    const ran = await sentThenReset(async () => {
      const h = await openH2({ port: svc.port });
      const head = (p) => [[':method', 'GET'], [':scheme', 'http'], [':path', p], [':authority', `127.0.0.1:${svc.port}`],
        ['authorization', `Bearer ${token}`]];
      h.request(1, head('/healthz'));
      await eventually(() => h.frames.some((f) => f.stream === 1 && f.type === H2.DATA && f.flags & 1), { what: 'the first answer' });
      return {
        socket: h.socket,
        send: () => {
          const before = h.socket.bytesWritten;
          h.socket.cork();
          for (let i = 0; i < 4; i += 1) h.request(3 + 2 * i, head(path));
          h.socket.uncork();
          return h.socket.bytesWritten - before;
        },
      };
    });
    assert.equal(ran, 0, `${ran} of 4 downloads ran`);
    await assertServed(svc, 'after the reset connection');
  });
});
