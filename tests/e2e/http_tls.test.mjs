// The service over HTTPS: ALPN picks h2 or http/1.1, both carry the same replies and security
// headers, and the same-origin and session rules hold with :authority standing for Host.
import assert from 'node:assert/strict';
import tls from 'node:tls';
import { after, before, describe, test } from 'node:test';

import { startService } from './lib/harness.mjs';
import { SECURITY_HEADERS, h1, h2, h2Session, makeCertificate, runTool as run } from './lib/http_client.mjs';

function negotiated(port, offered) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ port, host: '127.0.0.1', rejectUnauthorized: false, ALPNProtocols: offered }, () => {
      const out = { alpn: socket.alpnProtocol, version: socket.getProtocol() };
      socket.end();
      resolve(out);
    });
    socket.once('error', reject);
  });
}

function assertSecurityHeaders(response, what) {
  for (const [name, value] of Object.entries(SECURITY_HEADERS)) assert.equal(response.headers[name], value, `${what}: ${name}`);
}

describe('HTTPS service', () => {
  let svc;
  let port;
  let token;

  before(async () => {
    svc = await startService('sqlite', async (servicePort, dir) => {
      const { cert, key } = await makeCertificate(dir);
      return { public_url: `https://127.0.0.1:${servicePort}`, tls_cert: cert, tls_key: key };
    });
    port = svc.port;
    const user = await svc.db.seedUser({ name: 'tls-user' });
    token = (await svc.db.seedSession({ userId: user.id })).token;
  });

  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });

  test('ALPN offers h2 first, then http/1.1', async () => {
    assert.equal((await negotiated(port, ['h2', 'http/1.1'])).alpn, 'h2');
    assert.equal((await negotiated(port, ['http/1.1', 'h2'])).alpn, 'h2', 'the server order decides');
    assert.equal((await negotiated(port, ['http/1.1'])).alpn, 'http/1.1');
    assert.match((await negotiated(port, ['h2'])).version, /^TLSv1\.[23]$/);
  });

  test('curl over HTTP/2 and HTTP/1.1', async () => {
    for (const [flag, status] of [['--http2', /^HTTP\/2 200 ?\r\n/], ['--http1.1', /^HTTP\/1\.1 200 OK\r\n/]]) {
      const out = await run('curl', ['-sS', '-k', flag, '-i', `https://127.0.0.1:${port}/healthz`]);
      assert.match(out, status, flag);
      assert.match(out, /\r\nx-frame-options: DENY\r\n/i, flag);
      assert.ok(out.endsWith('{"status":"ok","version":"0.1.0"}'), flag);
    }
  });

  test('replies, refusals and sessions over h2 and http/1.1', async () => {
    const session = await h2Session(port, { tls: true });
    try {
      const get = {
        h2: (req) => h2(session, req),
        h1: (req) => h1(port, { ...req, tls: true }),
      };
      for (const [proto, send] of Object.entries(get)) {
        const cases = [
          { req: { path: '/api/v1/server' }, status: 200 },
          { req: { path: '/api/v1/nowhere' }, status: 401 },
          { req: { path: '/api/v1/nowhere', headers: { authorization: `Bearer ${token}` } }, status: 404 },
          { req: { method: 'POST', path: '/x', headers: { origin: 'https://evil.test' } }, status: 403 },
          // The public_url, and an Origin naming the Host (or :authority) itself, both pass.
          { req: { method: 'POST', path: '/x', headers: { origin: `https://127.0.0.1:${port}` } }, status: 401 },
          { req: { method: 'POST', path: '/x', headers: { origin: `https://127.0.0.1:${port + 1}` } }, status: 403 },
          { req: { method: 'POST', path: '/x', headers: { origin: 'null' } }, status: 403 },
        ];
        for (const c of cases) {
          const r = await send(c.req);
          const what = `${proto} ${c.req.method ?? 'GET'} ${c.req.path} ${JSON.stringify(c.req.headers ?? {})}`;
          assert.equal(r.status, c.status, `${what}: ${r.text}`);
          assertSecurityHeaders(r, what);
        }
      }
    } finally {
      session.close();
    }
  });
});
