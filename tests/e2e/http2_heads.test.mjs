// HTTP/2 request heads past the service's limits are answered on their own stream, as HTTP/1.1
// answers them, and the connection goes on serving: a `:path` past the target limit (8 KiB) is
// 414, a header or trailer section past the advertised SETTINGS_MAX_HEADER_LIST_SIZE (64 KiB)
// is 431. Over h2c and TLS; node:http2 is told to send header blocks of any size.
import assert from 'node:assert/strict';
import http2 from 'node:http2';
import { after, before, describe, test } from 'node:test';

import { startService } from './lib/harness.mjs';
import { h2, makeCertificate } from './lib/http_client.mjs';

const TARGET_BYTES = 8 * 1024;

function connect(port, useTls) {
  return new Promise((resolve, reject) => {
    const session = http2.connect(`${useTls ? 'https' : 'http'}://127.0.0.1:${port}`, {
      rejectUnauthorized: false,
      ALPNProtocols: ['h2'],
      // node's own cap on what it sends (64 KiB compressed) would keep the large heads home.
      maxSendHeaderBlockLength: 4 * 1024 * 1024,
    });
    session.goaways = [];
    session.on('goaway', (code) => session.goaways.push(code));
    session.once('connect', () => resolve(session));
    session.once('error', reject);
  });
}

// `count` fields of `size` value bytes each, all distinct so HPACK cannot index them away.
function padding(count, size) {
  const fields = {};
  for (let i = 0; i < count; i++) fields[`x-pad-${i}`] = `${i}`.padEnd(size, String.fromCharCode(97 + (i % 26)));
  return fields;
}

// A request with a body whose trailer section carries `trailers`.
function withTrailers(session, path, body, trailers) {
  return new Promise((resolve, reject) => {
    const stream = session.request({ ':method': 'POST', ':path': path, 'content-type': 'application/json' }, { waitForTrailers: true });
    stream.on('wantTrailers', () => stream.sendTrailers(trailers));
    let status;
    const chunks = [];
    stream.on('response', (h) => {
      status = Number(h[':status']);
    });
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => resolve({ status, text: Buffer.concat(chunks).toString() }));
    stream.on('error', reject);
    stream.end(body);
  });
}

async function assertStillServing(session, what) {
  const response = await h2(session, { path: '/healthz' });
  assert.equal(response.status, 200, `${what}: the connection serves on`);
  assert.deepEqual(session.goaways, [], `${what}: no GOAWAY`);
}

describe('HTTP/2 heads past their limits', () => {
  let plain;
  let secure;

  before(async () => {
    [plain, secure] = await Promise.all([
      startService('sqlite'),
      startService('sqlite', async (servicePort, dir) => {
        const { cert, key } = await makeCertificate(dir);
        return { public_url: `https://127.0.0.1:${servicePort}`, tls_cert: cert, tls_key: key };
      }),
    ]);
  });

  after(async () => {
    for (const svc of [plain, secure]) {
      if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
    }
  });

  const transports = () => [['h2c', plain, false], ['h2 over TLS', secure, true]];

  test('a :path past the target limit is 414 on its stream; the connection serves on', async () => {
    const path = (length) => '/healthz?'.padEnd(length, 'q');
    const cases = [
      { what: 'exactly the limit', request: { path: path(TARGET_BYTES) }, status: 200 },
      { what: 'one byte over', request: { path: path(TARGET_BYTES + 1) }, status: 414 },
      { what: 'far over, within the header list', request: { path: path(60 * 1024) }, status: 414 },
      { what: 'over, with a body', request: { method: 'POST', path: `/api/v1/auth/login?${'q'.repeat(TARGET_BYTES)}`, body: '{}' }, status: 414 },
    ];
    for (const [transport, svc, useTls] of transports()) {
      const session = await connect(svc.port, useTls);
      try {
        for (const c of cases) {
          const what = `${transport}, ${c.what}`;
          const response = await h2(session, c.request);
          assert.equal(response.status, c.status, what);
          if (c.status === 414) {
            assert.equal(response.text, '', `${what}: no body`);
            assert.ok(response.headerList.some(([n]) => n === 'date'), `${what}: dated`);
          }
          await assertStillServing(session, what);
        }
      } finally {
        session.close();
      }
    }
  });

  test('a header list past the advertised limit is 431 on its stream; the connection serves on', async () => {
    const cases = [
      { what: 'well within', headers: padding(12, 4 * 1024), status: 200 },
      { what: 'past it', headers: padding(10, 7 * 1024), status: 431 },
      { what: 'one field past it', headers: { 'x-pad': 'p'.repeat(64 * 1024) }, status: 431 },
      // Twice the limit, over CONTINUATION frames (as many as nghttp2 takes before it calls the
      // head a flood and ends the connection): still one answer on the stream.
      { what: 'far past it', headers: padding(8, 14 * 1024), status: 431 },
    ];
    for (const [transport, svc, useTls] of transports()) {
      const session = await connect(svc.port, useTls);
      try {
        for (const c of cases) {
          const what = `${transport}, ${c.what}`;
          const response = await h2(session, { path: '/healthz', headers: c.headers });
          assert.equal(response.status, c.status, what);
          if (c.status === 431) assert.equal(response.text, '', `${what}: no body`);
          await assertStillServing(session, what);
        }
        // With a body to come: it is dropped, and the stream still answered.
        const posted = await h2(session, { method: 'POST', path: '/api/v1/auth/login', headers: padding(10, 7 * 1024), body: '{"name":"a"}' });
        assert.equal(posted.status, 431, `${transport}, with a body`);
        await assertStillServing(session, `${transport}, with a body`);
      } finally {
        session.close();
      }
    }
  });

  test('a trailer section past the limit is 431 in place of the handler\'s answer; each section has the limit to itself', async () => {
    const session = await connect(plain.port, false);
    try {
      const refused = await withTrailers(session, '/api/v1/auth/login', '{}', padding(10, 7 * 1024));
      assert.deepEqual(refused, { status: 431, text: '' });
      await assertStillServing(session, 'after the trailers');

      // A head and trailers of 40 KiB each: together past 64 KiB, each within it.
      const both = await new Promise((resolve, reject) => {
        const stream = session.request(
          { ':method': 'POST', ':path': '/api/v1/auth/login', 'content-type': 'application/json', ...padding(5, 8 * 1024) },
          { waitForTrailers: true },
        );
        stream.on('wantTrailers', () => stream.sendTrailers(padding(5, 8 * 1024)));
        stream.on('response', (h) => resolve(Number(h[':status'])));
        stream.on('error', reject);
        stream.resume();
        stream.end('{}');
      });
      assert.notEqual(both, 431, 'the sections are measured one by one');
      assert.ok(both >= 400 && both < 500, `the login route's own refusal of {} (${both})`);
      await assertStillServing(session, 'after head and trailers within the limit');
    } finally {
      session.close();
    }
  });
});
