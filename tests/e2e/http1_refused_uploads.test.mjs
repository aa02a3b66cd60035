// An HTTP/1.1 request refused before its body is read (an upload over its namespace's limit, a
// head the server will not serve) is answered at once, and the connection then closed. Many
// clients (Python's http.client, Node's fetch) write the whole body before they read: the
// server reads and drops what they still send, so that they find the answer instead of a reset.
// The dropping ends once the client stops sending for a while, after a longer time in all, and
// at a stop. Raw sockets, over plain TCP and TLS.
import assert from 'node:assert/strict';
import net from 'node:net';
import tls from 'node:tls';
import { after, before, describe, test } from 'node:test';

import { startService } from './lib/harness.mjs';
import { makeCertificate, parseResponses, rawConnect } from './lib/http_client.mjs';
import { sleep } from './lib/hostile.mjs';

const TOO_LARGE = '请求超过大小限制';
// Far beyond the config namespace's limit (about 1.4 MB), and beyond what the socket buffers of
// both ends take in before the server has read any of it.
const BODY_BYTES = 24 * 1024 * 1024;
// Generous: the point is that the connection ends at all, well before the other bound would end it.
const ENDS_WITHIN_MS = 15_000;

function uploadHead(port, token, length = BODY_BYTES) {
  return `PUT /api/v1/sync/bundles/config HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
    `Authorization: Bearer ${token}\r\nIf-Match: 0\r\nContent-Type: application/json\r\n` +
    `Content-Length: ${length}\r\n\r\n`;
}

// Writes the head and the whole body before it reads anything, as such clients do, then reads
// until the server ends the connection. Resolves the write's failure (null when every byte was
// taken) and the responses.
async function writeAllThenRead(target, head, body) {
  const socket = await rawConnect(target);
  socket.pause();
  const chunks = [];
  let failure = null;
  socket.on('error', (error) => {
    failure ??= error;
  });
  const closed = new Promise((resolve) => socket.once('close', resolve));
  const writeFailure = await new Promise((resolve) => {
    socket.write(head);
    socket.write(body, (error) => resolve(error ?? null));
  });
  socket.on('data', (c) => chunks.push(c));
  socket.on('end', () => socket.destroy());
  socket.resume();
  await Promise.race([closed, sleep(ENDS_WITHIN_MS)]);
  socket.destroy();
  return { writeFailure, failure, responses: parseResponses(Buffer.concat(chunks)) };
}

async function endsWithin(closed, what) {
  const outcome = await Promise.race([closed.then(() => 'closed'), sleep(ENDS_WITHIN_MS).then(() => 'still open')]);
  assert.equal(outcome, 'closed', what);
}

function tlsConfig() {
  return async (servicePort, dir) => {
    const { cert, key } = await makeCertificate(dir);
    return { public_url: `https://127.0.0.1:${servicePort}`, tls_cert: cert, tls_key: key };
  };
}

async function seedToken(svc) {
  const user = await svc.db.seedUser({ name: `uploader-${svc.port}` });
  return (await svc.db.seedSession({ userId: user.id })).token;
}

describe('a client that writes its whole body before it reads', () => {
  let plain;
  let secure;

  before(async () => {
    [plain, secure] = await Promise.all([startService('sqlite'), startService('sqlite', tlsConfig())]);
    plain.token = await seedToken(plain);
    secure.token = await seedToken(secure);
  });

  after(async () => {
    for (const svc of [plain, secure]) {
      if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
    }
  });

  test('gets the answer to a refused upload or head, over TLS too', async () => {
    const body = Buffer.alloc(BODY_BYTES, 0x20);
    const cases = [
      ['an upload over the namespace limit', (svc) => uploadHead(svc.port, svc.token), 413],
      ['a head refused for its target, a body behind it', (svc) =>
        `PUT /${'a'.repeat(9000)} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ${BODY_BYTES}\r\n\r\n`, 414],
    ];
    for (const [what, head, status] of cases) {
      for (const [svc, useTls] of [[plain, false], [secure, true]]) {
        const label = `${what}${useTls ? ' over TLS' : ''}`;
        const { writeFailure, failure, responses } = await writeAllThenRead({ port: svc.port, tls: useTls }, head(svc), body);
        assert.equal(writeFailure?.code ?? null, null, `${label}: every byte of the body was taken`);
        assert.equal(failure?.code ?? null, null, `${label}: no reset`);
        assert.deepEqual(responses.map((r) => r.status), [status], label);
        assert.equal(responses[0].headers.connection, 'close', label);
        if (status === 413) assert.deepEqual(responses[0].json(), { error: TOO_LARGE }, label);
      }
    }
  });
});

// A connection that stays open for writing after the server's half close, as a client still
// sending its body keeps it. `closed` resolves once the connection is gone altogether: the
// server's reset of bytes it no longer reads.
async function openSender({ port, tls: useTls = false }) {
  const socket = await new Promise((resolve, reject) => {
    const options = { port, host: '127.0.0.1', allowHalfOpen: true };
    const s = useTls
      ? tls.connect({ ...options, rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] })
      : net.connect(options);
    s.once(useTls ? 'secureConnect' : 'connect', () => resolve(s));
    s.once('error', reject);
  });
  const chunks = [];
  socket.on('data', (c) => chunks.push(c));
  socket.on('error', () => {});
  const closed = new Promise((resolve) => socket.once('close', resolve));
  return {
    socket,
    closed,
    responded: () => Buffer.concat(chunks).includes('\r\n\r\n'),
    responses: () => parseResponses(Buffer.concat(chunks)),
    // Writes `bytes` every `ms` until the connection is gone.
    keepSending(bytes, ms) {
      const timer = setInterval(() => {
        if (!socket.destroyed) socket.write(bytes);
      }, ms);
      closed.then(() => clearInterval(timer));
      return () => clearInterval(timer);
    },
  };
}

async function until(probe, what) {
  const deadline = Date.now() + ENDS_WITHIN_MS;
  while (!probe()) {
    if (Date.now() > deadline) throw new Error(`${what} not reached`);
    await sleep(20);
  }
}

describe('what the server reads and drops after a refusal', () => {
  test('ends once the client has sent nothing for a while', async () => {
    const svc = await startService('sqlite', {}, { env: { KORVEL_TEST_LINGER_IDLE_MS: 300 } });
    try {
      const token = await seedToken(svc);
      const peer = await openSender({ port: svc.port });
      // Part of the body, then a byte now and then, each after a pause longer than the idle
      // bound: the server's reset of one of them shows the connection is gone.
      peer.socket.write(uploadHead(svc.port, token) + ' '.repeat(64 * 1024));
      await until(peer.responded, 'the answer');
      const stop = peer.keepSending(' ', 1000);
      await endsWithin(peer.closed, 'a client gone quiet');
      stop();
      assert.deepEqual(peer.responses().map((r) => r.status), [413]);
    } finally {
      assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
    }
  });

  test('ends after its time in all, however steadily the client sends', async () => {
    const env = { KORVEL_TEST_LINGER_MS: 1500 };
    const services = await Promise.all([startService('sqlite', {}, { env }), startService('sqlite', tlsConfig(), { env })]);
    try {
      for (const [svc, useTls] of [[services[0], false], [services[1], true]]) {
        const token = await seedToken(svc);
        const peer = await openSender({ port: svc.port, tls: useTls });
        peer.socket.write(uploadHead(svc.port, token));
        // Well within the idle bound between writes, for as long as the connection lasts.
        const stop = peer.keepSending(' '.repeat(16 * 1024), 100);
        await endsWithin(peer.closed, `a client that keeps sending${useTls ? ' over TLS' : ''}`);
        stop();
        assert.deepEqual(peer.responses().map((r) => r.status), [413], useTls ? 'over TLS' : 'plain');
      }
    } finally {
      for (const svc of services) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
    }
  });

  test('ends at a stop, which need not wait for it', async () => {
    const svc = await startService('sqlite');
    const token = await seedToken(svc);
    const peer = await openSender({ port: svc.port });
    peer.socket.write(uploadHead(svc.port, token));
    const stop = peer.keepSending(' '.repeat(16 * 1024), 100);
    try {
      await until(peer.responded, 'the answer');
      const stopped = svc.stop();
      await endsWithin(peer.closed, 'the lingering connection at the stop');
      const outcome = await Promise.race([stopped, sleep(ENDS_WITHIN_MS).then(() => 'still running')]);
      assert.deepEqual(outcome, { status: 0, signal: null }, svc.server.stderr());
    } finally {
      stop();
      peer.socket.destroy();
    }
  });
});
