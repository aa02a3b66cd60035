// Requests that used to end the process or be misread: one cut off by the time limit while its
// work sits in the blocking pool, chunked trailers past the head limit, bodies framed by a
// transfer coding other than chunked, and HTTP/2 heads without an authority. Each must end only its own request or connection, and an
// ordinary client must be served during and after. An HTTP/2 session nghttp2 gives up on is
// ended with GOAWAY and logged with nghttp2's reason.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { nextAddress } from './lib/api_client.mjs';
import { readLogLines, startService } from './lib/harness.mjs';
import { eventually, h2, h2Session, makeCertificate, parseResponses } from './lib/http_client.mjs';
import { H2, assertServed, openH2, openRaw, sleep } from './lib/hostile.mjs';

const LIMIT_MS = 300;

function loginHead(port, length, extra = '') {
  return (
    `POST /api/v1/auth/login HTTP/1.1\r\nhost: 127.0.0.1:${port}\r\nconnection: close\r\n` +
    'content-type: application/json\r\n' +
    `${extra}${length === undefined ? '' : `content-length: ${length}\r\n`}\r\n`
  );
}

// A login whose body's last byte arrives `delay` ms after the rest; resolves the responses.
async function staggeredLogin(port, delay) {
  const body = JSON.stringify({ name: `user-${delay}`, password: 'p'.repeat(40) });
  const peer = await openRaw({ port, from: nextAddress() });
  peer.socket.write(loginHead(port, body.length) + body.slice(0, -1));
  await sleep(delay);
  peer.socket.write(body.slice(-1));
  await peer.closed;
  peer.socket.destroy();
  return parseResponses(peer.data());
}

describe('the request time limit', () => {
  let svc;
  before(async () => {
    svc = await startService('sqlite', {}, { env: { KORVEL_TEST_REQUEST_LIMIT_MS: LIMIT_MS } });
  });
  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });

  test('cuts off requests waiting on the password hash or the database without ending the process', async () => {
    // The bodies complete just before the limit, so it falls while their hash runs in the pool.
    const statuses = [];
    for (const lead of [2, 10, 20, 30, 45, 60, 80, 110]) {
      for (const r of await staggeredLogin(svc.port, LIMIT_MS - lead)) statuses.push(r.status);
      await assertServed(svc, `a login finishing ${lead} ms before the limit`);
    }
    assert.ok(statuses.includes(408), `some logins were cut off: ${statuses}`);
    assert.ok(statuses.every((s) => s === 408 || s === 401), `only time limits and refusals: ${statuses}`);

    // Many at once, so that some wait in the pool's queue when the limit falls.
    const burst = await Promise.all(
      Array.from({ length: 24 }, (_, i) => staggeredLogin(svc.port, LIMIT_MS - 5 - (i % 6) * 10)),
    );
    for (const responses of burst) {
      for (const r of responses) assert.ok([401, 408, 503].includes(r.status), `burst: ${r.status}`);
    }
    await assertServed(svc, 'after the burst');
  });

  test('over HTTP/2 cuts off only the stream past the limit; its connection serves on', async () => {
    const session = await h2Session(svc.port);
    try {
      // A login whose body never ends waits for it past the limit.
      const stalled = new Promise((resolve, reject) => {
        const stream = session.request({
          ':method': 'POST',
          ':path': '/api/v1/auth/login',
          'content-type': 'application/json',
          'content-length': '100',
        });
        const chunks = [];
        let status;
        stream.on('response', (h) => {
          status = h[':status'];
        });
        stream.on('data', (c) => chunks.push(c));
        stream.on('end', () => resolve({ status, text: Buffer.concat(chunks).toString() }));
        stream.on('error', reject);
        stream.write('{"name":');
      });
      const beside = await h2(session, { path: '/healthz' });
      assert.equal(beside.status, 200, 'a stream beside the waiting one');
      const cut = await stalled;
      assert.equal(cut.status, 408);
      assert.equal(cut.text, '{"error":"请求超时，请重试"}');
      const after = await h2(session, { path: '/api/v1/server' });
      assert.equal(after.status, 200, 'the same connection after the cut-off stream');
    } finally {
      session.destroy();
    }
  });
});

describe('chunked trailers', () => {
  const trailer = (size) => `x-pad: ${'a'.repeat(size)}\r\n`;
  // A login body in one chunk, then trailer fields of the given sizes.
  const chunkedLogin = (port, sizes) => {
    const body = JSON.stringify({ name: 'n', password: 'p'.repeat(20) });
    return (
      loginHead(port, undefined, 'transfer-encoding: chunked\r\n') +
      `${body.length.toString(16)}\r\n${body}\r\n0\r\n${sizes.map(trailer).join('')}\r\n`
    );
  };
  let plain;
  let secure;
  before(async () => {
    plain = await startService('sqlite');
    secure = await startService('sqlite', async (servicePort, dir) => {
      const { cert, key } = await makeCertificate(dir);
      return { public_url: `https://127.0.0.1:${servicePort}`, tls_cert: cert, tls_key: key };
    });
  });
  after(async () => {
    for (const svc of [plain, secure]) {
      if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
    }
  });
  const exchange = async (svc, bytes) => {
    const peer = await openRaw({ port: svc.port, tls: svc === secure, from: nextAddress() });
    peer.socket.write(bytes);
    await peer.closed;
    peer.socket.destroy();
    return parseResponses(peer.data()).map((r) => r.status);
  };

  for (const [what, sizes] of [
    ['one field of 65,534 bytes', [65_534]],
    ['one field of 200,000 bytes', [200_000]],
    ['many small fields past 64 KiB', Array(40).fill(2000)],
  ]) {
    test(`${what} is refused with 431 and the connection closed, over TLS too`, async () => {
      for (const svc of [plain, secure]) {
        const tls = svc === secure;
        assert.deepEqual(await exchange(svc, chunkedLogin(svc.port, sizes)), [431], `tls ${tls}`);
        await assertServed(svc, `${what}, tls ${tls}`, { tls });
      }
    });
  }

  test('trailers within the limit are accepted', async () => {
    for (const svc of [plain, secure]) {
      assert.deepEqual(await exchange(svc, chunkedLogin(svc.port, [1000, 1000])), [401], `tls ${svc === secure}`);
    }
  });
});

describe('transfer codings', () => {
  let svc;
  before(async () => {
    svc = await startService('sqlite');
  });
  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });

  test('a coding list that does not end in chunked is refused with 400 and closes the connection', async () => {
    // What follows the head would be run as a second request if the body were read as empty.
    const smuggled = `GET /healthz HTTP/1.1\r\nhost: 127.0.0.1:${svc.port}\r\n\r\n`;
    for (const coding of ['gzip', 'chunked, identity', 'xchunked', '', 'chunked, chunked', 'identity']) {
      const peer = await openRaw({ port: svc.port, from: nextAddress() });
      peer.socket.write(
        `POST /api/v1/auth/login HTTP/1.1\r\nhost: 127.0.0.1:${svc.port}\r\n` +
          `transfer-encoding: ${coding}\r\n\r\n${smuggled}`,
      );
      await peer.closed;
      peer.socket.destroy();
      assert.deepEqual(parseResponses(peer.data()).map((r) => r.status), [400], `transfer-encoding: "${coding}"`);
    }
    await assertServed(svc, 'after the refusals');
  });
});

describe('HTTP/2 request heads', () => {
  let svc;
  before(async () => {
    svc = await startService('sqlite');
  });
  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });

  test('a request without :authority or host reaches the router; broken heads are still reset', async () => {
    const h = await openH2({ port: svc.port });
    const base = [[':method', 'GET'], [':scheme', 'http'], [':path', '/healthz']];
    const cases = [
      [1, base, 'answered'],
      [3, [...base, ['host', `127.0.0.1:${svc.port}`]], 'answered'],
      [5, [[':method', 'GET'], [':scheme', 'http']], 'reset'],
      [7, [...base, ['Upper', 'x']], 'reset'],
      [9, [...base, ['connection', 'keep-alive']], 'reset'],
      [11, [['x-early', '1'], ...base], 'reset'],
      [13, [...base, [':path', '/again']], 'reset'],
      [15, [...base, ['te', 'gzip']], 'reset'],
    ];
    for (const [stream, headers] of cases) h.request(stream, headers);
    const outcome = (stream) => {
      const frames = h.frames.filter((f) => f.stream === stream);
      if (frames.some((f) => f.type === H2.RST_STREAM)) return 'reset';
      if (frames.some((f) => f.type === H2.DATA && f.flags & 1)) return 'answered';
      return undefined;
    };
    await eventually(() => cases.every(([stream]) => outcome(stream)), { what: 'every stream settled' });
    for (const [stream, headers, expected] of cases) assert.equal(outcome(stream), expected, JSON.stringify(headers));
    h.socket.destroy();
    await assertServed(svc, 'after the heads');
  });
});

// The frames in what a raw socket received.
function framesOf(bytes) {
  const frames = [];
  for (let at = 0; at + 9 <= bytes.length; ) {
    const length = bytes.readUIntBE(at, 3);
    frames.push({ type: bytes[at + 3], payload: bytes.subarray(at + 9, at + 9 + length) });
    at += 9 + length;
  }
  return frames;
}

describe('an HTTP/2 session that nghttp2 gives up on', () => {
  let svc;
  before(async () => {
    svc = await startService('sqlite', {}, { env: { KORVEL_LOG: 'korvel_sync_server=info,net=info' } });
  });
  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });

  test("ends with GOAWAY and is logged with nghttp2's reason and what was being done", async () => {
    const head = (path) => [[':method', 'GET'], [':scheme', 'http'], [':path', path], [':authority', `127.0.0.1:${svc.port}`]];
    const cases = [
      ['a preface broken after its request line', async () => {
        const peer = await openRaw({ port: svc.port });
        peer.socket.write('PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n');
        return peer;
      }, 'Received bad client magic byte string'],
      ['a HEADERS below a stream already opened', async () => {
        const h = await openH2({ port: svc.port });
        h.request(5, head('/healthz'));
        await eventually(() => h.frames.some((f) => f.stream === 5 && f.type === H2.DATA && f.flags & 1), { what: 'stream 5 answered' });
        h.request(3, head('/healthz'));
        return h;
      }, 'The user callback function failed'],
    ];
    for (const [what, open, reason] of cases) {
      const peer = await open();
      await peer.closed;
      peer.socket.destroy();
      const goaway = (peer.frames ?? framesOf(peer.data())).find((f) => f.type === H2.GOAWAY);
      assert.ok(goaway, `${what}: a GOAWAY`);
      assert.equal(goaway.payload.readUInt32BE(4), 1, `${what}: PROTOCOL_ERROR`);
      const line = await eventually(
        async () => (await readLogLines(svc.dataDir)).find((l) => l.fields?.message === 'http2 session failed' && l.fields.error === reason),
        { what: `the log line for ${what}` },
      );
      // The peer's own doing: below the default level of the HTTP layer.
      assert.deepEqual({ level: line.level, target: line.target, while: line.fields.while },
        { level: 'INFO', target: 'net', while: "reading the peer's frames" }, what);
    }
    await assertServed(svc, 'after the broken sessions');
  });
});
