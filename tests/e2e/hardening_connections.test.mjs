// Peers that hold a connection without making progress, and HTTP/2 clients that reset every
// stream: each phase of a connection has a deadline, a response the peer does not take is
// dropped after the write deadline, reset streams stop their handlers and a client that keeps
// resetting is sent away. Ordinary clients are served during and after. The deadlines are
// shortened for the suite through the test-only environment variables.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { bundleEnvelope as bundleBody, call } from './lib/api_client.mjs';
import { pgSkipReason } from './lib/db.mjs';
import { startService } from './lib/harness.mjs';
import { eventually, makeCertificate } from './lib/http_client.mjs';
import { H2, assertServed, kernelSockets, measureQuietProbe, openH2, openRaw, probeLimit, sleep } from './lib/hostile.mjs';
import { within } from './lib/settle.mjs';

const DEADLINE_MS = 800;
const ENV = {
  KORVEL_TEST_DETECT_MS: DEADLINE_MS,
  KORVEL_TEST_HANDSHAKE_MS: DEADLINE_MS,
  KORVEL_TEST_HEAD_MS: DEADLINE_MS,
  KORVEL_TEST_KEEP_ALIVE_MS: DEADLINE_MS,
  KORVEL_TEST_H2_IDLE_MS: DEADLINE_MS,
  KORVEL_TEST_WRITE_STALL_MS: DEADLINE_MS,
};
// Generous: the point is that the connection ends at all, not when exactly.
const ENDS_WITHIN_MS = 6000;

async function endsWithin(closed, ms, what) {
  const outcome = await Promise.race([closed.then(() => 'closed'), sleep(ms).then(() => 'still open')]);
  assert.equal(outcome, 'closed', what);
}

// A raw connection whose end is noted: `ended()` tells whether the server has closed it.
async function watchedRaw(options) {
  const peer = await openRaw(options);
  let ended = false;
  peer.closed.then(() => {
    ended = true;
  });
  return { ...peer, ended: () => ended };
}

// A raw connection that has sent one request and had its answer, and stays open (keep-alive).
async function answeredRaw(options) {
  const peer = await watchedRaw(options);
  peer.socket.write('GET /healthz HTTP/1.1\r\nhost: x\r\n\r\n');
  await eventually(() => /^HTTP\/1\.1 200[^]*\r\n\r\n[^]*"ok"/.test(peer.data().toString('latin1')), { what: 'the answer' });
  return peer;
}

async function seedProbe(svc) {
  const user = await svc.db.seedUser({ key_generation: 1, envelope: '{}' });
  const { token } = await svc.db.seedSession({ userId: user.id });
  const put = await call(svc.port, 'PUT', '/api/v1/sync/bundles/config', { token, headers: { 'if-match': '0' }, body: bundleBody(256) });
  assert.equal(put.status, 200, put.text);
  await measureQuietProbe(svc);
  return { token };
}

// /healthz and the probe's own bundle read, each within a second (more on a machine whose quiet
// probe is slow).
async function assertNormalClient(svc, probe, what) {
  await assertServed(svc, what);
  const read = await within(probeLimit(svc), call(svc.port, 'GET', '/api/v1/sync/bundles/config', { token: probe.token }), `${what}: bundle read`);
  assert.equal(read.status, 200, `${what}: bundle read ${read.text}`);
}

describe('connection deadlines', () => {
  let plain;
  let secure;
  before(async () => {
    plain = await startService('sqlite', {}, { env: ENV });
    secure = await startService(
      'sqlite',
      async (servicePort, dir) => {
        const { cert, key } = await makeCertificate(dir);
        return { public_url: `https://127.0.0.1:${servicePort}`, tls_cert: cert, tls_key: key };
      },
      { env: ENV },
    );
    await measureQuietProbe(plain);
    await measureQuietProbe(secure, { tls: true });
  });
  after(async () => {
    for (const svc of [plain, secure]) {
      if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
    }
  });

  test('a peer silent in any phase is disconnected while others are served', async () => {
    const phases = [
      ['nothing after connecting', plain, () => {}],
      ['half a request head', plain, (s) => s.write('GET /healthz HTTP/1.1\r\nhost: x\r\n')],
      ['a head trickled a byte at a time', plain, (s) => {
        const timer = setInterval(() => (s.destroyed ? clearInterval(timer) : s.write('x')), 100);
        s.write('GET /healthz HTTP/1.1\r\nx-slow: ');
      }],
      ['silence after an answered request', plain, (s) => s.write('GET /healthz HTTP/1.1\r\nhost: x\r\n\r\n')],
      ['an HTTP/2 connection without streams', plain, null],
      ['no ClientHello over TLS', secure, () => {}],
    ];
    await Promise.all(
      phases.map(async ([what, svc, act]) => {
        if (act === null) {
          const h = await openH2({ port: svc.port });
          // Pings are no streams: they do not keep the connection.
          const pinger = setInterval(() => h.send(H2.PING, 0, 0, Buffer.alloc(8)), 100);
          await endsWithin(h.closed, ENDS_WITHIN_MS, what);
          clearInterval(pinger);
          h.socket.destroy();
          return;
        }
        const peer = await openRaw({ port: svc.port }); // TCP only, also for the TLS service
        act(peer.socket);
        await endsWithin(peer.closed, ENDS_WITHIN_MS, what);
        peer.socket.destroy();
      }),
    );
    await assertServed(plain, 'after the silent peers');
    await assertServed(secure, 'after the silent peers', { tls: true });
  });

  test('idle connections past the descriptor headroom give way to new clients', async () => {
    // Far more idle sockets than the suite's deadlines would let stay: the service answers
    // /healthz throughout.
    const peers = await Promise.all(Array.from({ length: 300 }, () => openRaw({ port: plain.port })));
    await assertServed(plain, 'with 300 idle sockets open');
    for (const p of peers) p.socket.destroy();
  });
});

describe('responses the peer does not take', () => {
  let svc;
  let token;
  let probe;
  const path = '/api/v1/sync/bundles/skins';
  before(async () => {
    svc = await startService('sqlite', {}, { env: ENV });
    const user = await svc.db.seedUser({ key_generation: 1, envelope: '{}' });
    token = (await svc.db.seedSession({ userId: user.id })).token;
    const put = await call(svc.port, 'PUT', path, { token, headers: { 'if-match': '0' }, body: bundleBody(4 * 1024 * 1024) });
    assert.equal(put.status, 200, put.text);
    probe = await seedProbe(svc);
  });
  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });

  test('an HTTP/1.1 client that never reads is dropped after the write deadline', async () => {
    const peer = await openRaw({ port: svc.port });
    peer.socket.pause();
    const get = `GET ${path} HTTP/1.1\r\nhost: 127.0.0.1:${svc.port}\r\nauthorization: Bearer ${token}\r\n\r\n`;
    peer.socket.write(get.repeat(6));
    // Long enough for the first answers to fill the socket buffers and stall.
    await sleep(12_000);
    peer.socket.resume();
    await endsWithin(peer.closed, ENDS_WITHIN_MS, 'the connection ends');
    // Six answers of more than 5 MiB each were asked for; far less arrived.
    assert.ok(peer.data().length < 4 * 5 * 1024 * 1024, `${peer.data().length} bytes arrived`);
    await assertServed(svc, 'after the stalled reader');
  });

  test('a connection cut by the write deadline is reset, so the kernel keeps none of its unsent bytes', async () => {
    const readers = [
      ['HTTP/1.1, six answers asked for at once', async () => {
        const peer = await watchedRaw({ port: svc.port });
        peer.socket.pause();
        const get = `GET ${path} HTTP/1.1\r\nhost: 127.0.0.1:${svc.port}\r\nauthorization: Bearer ${token}\r\n\r\n`;
        peer.socket.write(get.repeat(6));
        return peer.socket;
      }],
      ['HTTP/2 with every window open', async () => {
        const h = await openH2({ port: svc.port, settings: [[4, 0x7fffffff]] }); // INITIAL_WINDOW_SIZE
        const grow = Buffer.alloc(4);
        grow.writeUInt32BE(0x7fffffff - 65535);
        h.send(H2.WINDOW_UPDATE, 0, 0, grow);
        const head = [[':method', 'GET'], [':scheme', 'http'], [':path', path], [':authority', `127.0.0.1:${svc.port}`],
          ['authorization', `Bearer ${token}`]];
        for (let i = 0; i < 6; i += 1) h.request(1 + 2 * i, head);
        h.socket.pause();
        return h.socket;
      }],
    ];
    for (const [what, open] of readers) {
      const socket = await open();
      // The server's end of this connection, as the kernel lists it.
      const serverSide = () => kernelSockets().find((s) => s.localPort === svc.port && s.remotePort === socket.localPort);
      // Until the answers have filled the socket buffers (or, already, the cut).
      await eventually(() => !(serverSide()?.state === 'ESTABLISHED' && serverSide()?.txQueue === 0), { timeoutMs: 30_000, what: `${what}: the stall` });
      await assertNormalClient(svc, probe, `${what}: during the stalled download`);
      await eventually(() => serverSide()?.state !== 'ESTABLISHED', { timeoutMs: 30_000, what: `${what}: the cut` });
      const left = serverSide();
      assert.ok(left === undefined || left.txQueue === 0, `${what}: the closed socket still holds ${JSON.stringify(left)}`);
      socket.destroy();
      await assertNormalClient(svc, probe, `${what}: after the reset`);
    }
  });

  test('an HTTP/2 client that never opens its window is dropped, and few handlers ran for it', async () => {
    const downloads = async () =>
      Number((await svc.db.sql("SELECT COUNT(*) AS n FROM kr_events WHERE action='download'"))[0].n);
    const before = await downloads();
    const h = await openH2({ port: svc.port, settings: [[4, 0]] }); // INITIAL_WINDOW_SIZE 0
    const head = [[':method', 'GET'], [':scheme', 'http'], [':path', path], [':authority', `127.0.0.1:${svc.port}`],
      ['authorization', `Bearer ${token}`]];
    const streams = 120;
    for (let i = 0; i < streams; i++) h.request(1 + 2 * i, head);
    // The first answers take a few seconds to build, then the write deadline runs.
    await endsWithin(h.closed, 30_000, 'the connection ends');
    h.socket.destroy();
    // The held responses are bounded, and the write deadline ends the connection while the
    // handlers that wait for a sync permit have not run: how many did depends only on how fast
    // the machine downloads, so the bound is that they did not all.
    const ran = (await downloads()) - before;
    assert.ok(ran > 0 && ran < streams, `${ran} of ${streams} downloads ran`);
    await assertServed(svc, 'after the closed window');
  });
});

describe('a large reply taken slowly but steadily', () => {
  // The write deadline is for a peer that takes nothing; one that keeps taking bytes keeps its
  // connection however long the reply takes in all. Long enough here that the kernel's socket
  // buffers, which let a writer on only once a good part of them has drained, never stall a
  // write that long at the pace below, and far shorter than the whole reply takes.
  const WRITE_STALL_MS = 2000;
  let svc;
  let token;
  const path = '/api/v1/sync/bundles/lexicon';
  before(async () => {
    svc = await startService('sqlite', {}, { env: { KORVEL_TEST_WRITE_STALL_MS: WRITE_STALL_MS } });
    const user = await svc.db.seedUser({ key_generation: 1, envelope: '{}' });
    token = (await svc.db.seedSession({ userId: user.id })).token;
    const put = await call(svc.port, 'PUT', path, { token, headers: { 'if-match': '0' }, body: bundleBody(16 * 1024 * 1024) });
    assert.equal(put.status, 200, put.text);
  });
  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });

  test('over HTTP/2 with the windows wide open arrives whole', async () => {
    const expected = (await call(svc.port, 'GET', path, { token })).text.length;
    const h = await openH2({ port: svc.port, settings: [[4, 0x7fffffff]] }); // INITIAL_WINDOW_SIZE
    const grow = Buffer.alloc(4);
    grow.writeUInt32BE(0x7fffffff - 65535);
    h.send(H2.WINDOW_UPDATE, 0, 0, grow);
    // About 3 MB a second, so the reply takes several write deadlines in all.
    let taken = 0;
    h.socket.on('data', (chunk) => {
      taken += chunk.length;
      if (taken >= 300 * 1024) h.socket.pause();
    });
    const pace = setInterval(() => {
      taken = 0;
      h.socket.resume();
    }, 100);
    const received = () => h.frames.filter((f) => f.stream === 1 && f.type === H2.DATA);
    try {
      h.request(1, [[':method', 'GET'], [':scheme', 'http'], [':path', path], [':authority', `127.0.0.1:${svc.port}`],
        ['authorization', `Bearer ${token}`]]);
      const ended = () => received().some((f) => f.flags & 1);
      while (!ended() && !h.socket.destroyed) await sleep(50);
      const got = received().reduce((n, f) => n + f.payload.length, 0);
      assert.ok(ended(), `the connection ended after ${got} of ${expected} bytes`);
      assert.equal(got, expected);
    } finally {
      clearInterval(pace);
      h.socket.destroy();
    }
  });
});

describe('HTTP/2 streams reset by the client', () => {
  let svc;
  let token;
  before(async () => {
    svc = await startService('sqlite', {}, { env: ENV });
    const user = await svc.db.seedUser({ key_generation: 1, envelope: '{}' });
    token = (await svc.db.seedSession({ userId: user.id })).token;
    // A stored bundle: every download that runs to its end records an event.
    const put = await call(svc.port, 'PUT', '/api/v1/sync/bundles/config', { token, headers: { 'if-match': '0' }, body: bundleBody(1024) });
    assert.equal(put.status, 200, put.text);
  });
  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });

  test('reset streams run no handler to the end, and a client that keeps resetting is sent away', async () => {
    const events = async () => Number((await svc.db.sql("SELECT COUNT(*) AS n FROM kr_events WHERE action='download'"))[0].n);
    const before = await events();
    const h = await openH2({ port: svc.port });
    const head = [[':method', 'GET'], [':scheme', 'http'], [':path', '/api/v1/sync/bundles/config'],
      [':authority', `127.0.0.1:${svc.port}`], ['authorization', `Bearer ${token}`]];
    const rst = Buffer.alloc(4);
    rst.writeUInt32BE(8); // CANCEL
    let stream = 1;
    const attack = (async () => {
      for (let round = 0; round < 50 && !h.socket.destroyed; round++) {
        for (let i = 0; i < 40; i++, stream += 2) {
          h.request(stream, head);
          h.send(H2.RST_STREAM, 0, stream, rst);
        }
        await sleep(5);
      }
    })();
    await assertServed(svc, 'during the resets');
    await attack;
    await endsWithin(h.closed, ENDS_WITHIN_MS, 'the resetting client is sent away');
    const goaway = h.frames.find((f) => f.type === H2.GOAWAY);
    assert.ok(goaway, 'a GOAWAY was sent');
    assert.equal(goaway.payload.readUInt32BE(4), 11, 'ENHANCE_YOUR_CALM');
    h.socket.destroy();
    // Each handler that ran to its end would have left an event.
    const ran = (await events()) - before;
    assert.ok(ran < (stream - 1) / 2 / 4, `${ran} of ${(stream - 1) / 2} reset requests ran`);
    await assertServed(svc, 'after the resets');
  });
});

const engines = [
  { engine: 'sqlite', skip: false },
  { engine: 'postgres', skip: pgSkipReason() ?? false },
];

for (const { engine, skip } of engines) {
  describe(`idle connections at the descriptor limit on ${engine}`, { skip }, () => {
    let svc;
    let probe;
    before(async () => {
      // The real deadlines: nothing ends the idle connections but the cap.
      svc = await startService(engine, {}, { launcher: ['prlimit', '--nofile=1024:1024'] });
      probe = await seedProbe(svc);
    });
    after(async () => {
      if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
    });

    test('the oldest connections without a request give way; those that sent one stay', async () => {
      const kept = [];
      const flood = [];
      try {
        // The oldest of all: keep-alive connections that have had an answer.
        for (let i = 0; i < 20; i += 1) kept.push(await answeredRaw({ port: svc.port, from: '127.0.8.1' }));
        // More silent connections than the process has descriptors, from a few sources, opened
        // one after the other so that the order the server takes them in is known.
        for (let i = 0; i < 1500; i += 1) {
          flood.push(await watchedRaw({ port: svc.port, from: `127.0.8.${Math.floor(i / 250) + 2}` }));
        }
        await assertNormalClient(svc, probe, 'while 1,500 silent connections are held');
        await sleep(300);
        const closed = flood.map((p, i) => (p.ended() ? i : null)).filter((i) => i !== null);
        assert.ok(closed.length >= 1500 + 20 - 1024, `${closed.length} silent connections were closed`);
        assert.ok(closed.length < 1500, 'the newest silent connections stay');
        assert.deepEqual(closed, Array.from({ length: closed.length }, (_, i) => i), 'the oldest ones were closed');
        assert.equal(kept.filter((p) => p.ended()).length, 0, 'no connection that sent a request was closed');
        await assertNormalClient(svc, probe, 'again while they are held');
      } finally {
        for (const p of [...kept, ...flood]) p.socket.destroy();
      }
      await sleep(300);
      await assertNormalClient(svc, probe, 'after the silent connections');
    });
  });
}

describe('connections per source address', () => {
  const PER_SOURCE = 8;
  let svc;
  let probe;
  before(async () => {
    svc = await startService('sqlite', {}, { env: { KORVEL_TEST_PER_SOURCE_CONNECTIONS: PER_SOURCE } });
    probe = await seedProbe(svc);
  });
  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });

  test('at the cap a new connection takes the place of the oldest without a request, or is refused', async () => {
    const cases = [
      // [what, source, how the first connections are opened, whether the newcomer is served]
      ['silent connections', '127.0.7.1', watchedRaw, true],
      ['connections that sent a request', '127.0.7.2', answeredRaw, false],
    ];
    for (const [what, from, open, served] of cases) {
      const held = [];
      try {
        for (let i = 0; i < PER_SOURCE; i += 1) held.push(await open({ port: svc.port, from }));
        // A connect returns once the kernel has the connection; the listener counts it for its
        // address a moment later, on the thread that serves it, which a busy machine delays.
        await sleep(1000);
        const newcomer = await watchedRaw({ port: svc.port, from });
        newcomer.socket.write('GET /healthz HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n');
        await within(5000, newcomer.closed, `${what}: the newcomer's connection ends`);
        const answer = newcomer.data().toString('latin1');
        if (served) {
          assert.match(answer, /^HTTP\/1\.1 200/, `${what}: the newcomer is answered`);
          await within(5000, held[0].closed, `${what}: the oldest gives way`);
          await sleep(200);
          assert.equal(held.slice(1).filter((p) => p.ended()).length, 0, `${what}: the others stay`);
        } else {
          assert.equal(answer, '', `${what}: the newcomer is refused`);
          await sleep(200);
          assert.equal(held.filter((p) => p.ended()).length, 0, `${what}: every held connection stays`);
        }
        // Another source is not affected.
        const other = await call(svc.port, 'GET', '/healthz', { from: '127.0.7.200' });
        assert.equal(other.status, 200, `${what}: another source`);
        await assertNormalClient(svc, probe, `${what}: while the source is at its cap`);
      } finally {
        for (const p of held) p.socket.destroy();
      }
    }
    await assertNormalClient(svc, probe, 'after the capped sources');
  });

  test('the address a proxy on the same host connects from is not capped', async () => {
    const held = [];
    try {
      for (let i = 0; i < PER_SOURCE; i += 1) held.push(await answeredRaw({ port: svc.port, from: '127.0.0.1' }));
      const newcomer = await call(svc.port, 'GET', '/healthz', { from: '127.0.0.1' });
      assert.equal(newcomer.status, 200);
      await sleep(200);
      assert.equal(held.filter((p) => p.ended()).length, 0, 'every held connection stays');
    } finally {
      for (const p of held) p.socket.destroy();
    }
  });
});
