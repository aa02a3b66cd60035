// The running service's core over HTTP/1.1 and HTTP/2 (prior knowledge), on each engine:
// public endpoints, security headers, same-origin rules, session checks against real rows,
// the admin gate, HEAD, unread bodies and the request log line.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { pgSkipReason } from './lib/db.mjs';
import { logFiles, readLogLines, startService } from './lib/harness.mjs';
import { SECURITY_HEADERS, eventually, h1, h2, h2Session, rawExchange } from './lib/http_client.mjs';

const EXPIRED = '登录已失效，请重新登录';
const NO_ROUTE = '接口不存在';
const ORIGIN_REFUSED = '请求来源不匹配当前页面地址';

function assertSecurityHeaders(response, what) {
  for (const [name, value] of Object.entries(SECURITY_HEADERS)) {
    assert.equal(response.headers[name], value, `${what}: ${name}`);
    assert.equal(response.headerList.filter(([n]) => n === name).length, 1, `${what}: one ${name}`);
  }
}

function assertError(response, status, message, what) {
  assert.equal(response.status, status, `${what}: status (body ${response.text})`);
  assert.equal(response.headers['content-type'], 'application/json', `${what}: content-type`);
  assert.deepEqual(response.json(), { error: message }, what);
  assertSecurityHeaders(response, what);
}

function curl(args) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', ...args], { encoding: 'utf8' }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${error.message}\n${stderr}`));
      else resolve(stdout);
    });
  });
}

// Seeds a running service with an ordinary user, an administrator and a locked user, each with
// a session.
async function seedPeople(svc) {
  const { db } = svc;
  const now = Math.floor(Date.now() / 1000);
  const user = await db.seedUser({ name: 'alice' });
  const admin = await db.seedUser({ name: 'root', role: 'admin' });
  const locked = await db.seedUser({ name: 'mallory', status: 'locked' });
  return {
    now,
    user,
    admin,
    userSession: await db.seedSession({ userId: user.id }),
    adminSession: await db.seedSession({ userId: admin.id, clientKind: 'admin-web' }),
    lockedSession: await db.seedSession({ userId: locked.id }),
    expiredNow: await db.seedSession({ userId: user.id, expires: now }),
    expiresLater: await db.seedSession({ userId: user.id, expires: now + 120 }),
    short32: await db.seedSession({ userId: user.id, token: 'a'.repeat(32) }),
    long256: await db.seedSession({ userId: user.id, token: 'b'.repeat(256) }),
    long257: await db.seedSession({ userId: user.id, token: 'c'.repeat(257) }),
    short31: await db.seedSession({ userId: user.id, token: 'd'.repeat(31) }),
  };
}

for (const engine of ['sqlite', 'postgres']) {
  describe(`HTTP service on ${engine}`, { skip: engine === 'postgres' ? pgSkipReason() ?? false : false }, () => {
    let svc;
    let slashSvc;
    let p;
    const seededTokens = [];

    before(async () => {
      // A second instance whose public_url ends in "/", for the one rule that depends on it.
      [svc, slashSvc] = await Promise.all([
        startService(engine),
        startService(engine, (port) => ({ public_url: `http://korvel.test:${port}/` })),
      ]);
      p = await seedPeople(svc);
      for (const v of Object.values(p)) if (v?.token) seededTokens.push(v.token);
    });

    after(async () => {
      await Promise.all([svc?.stop(), slashSvc?.stop()]);
    });

    test('public endpoints answer over HTTP/1.1 and HTTP/2 with the security headers', async () => {
      const session = await h2Session(svc.port);
      try {
        for (const [proto, get] of [
          ['h1', (path) => h1(svc.port, { path })],
          ['h2', (path) => h2(session, { path })],
        ]) {
          const health = await get('/healthz');
          assert.equal(health.status, 200, proto);
          assert.equal(health.headers['content-type'], 'application/json');
          assert.equal(health.text, '{"status":"ok","version":"0.1.0"}', proto);
          assertSecurityHeaders(health, `${proto} /healthz`);

          const info = await get('/api/v1/server');
          assert.equal(info.status, 200, proto);
          const body = info.json();
          assert.deepEqual(Object.keys(body), ['initialized', 'name', 'official_api', 'registration', 'version']);
          assert.equal(body.initialized, true);
          assert.equal(body.name, 'Korvel自建同步服务');
          assert.match(body.official_api, /^https:\/\/.+\/api\/v1$/);
          assert.equal(body.registration, false);
          assert.equal(body.version, '0.1.0');
          assertSecurityHeaders(info, `${proto} /api/v1/server`);
        }
      } finally {
        session.close();
      }
      // curl's own HTTP/2 prior-knowledge client.
      const out = await curl(['--http2-prior-knowledge', '-i', `http://127.0.0.1:${svc.port}/healthz`]);
      assert.match(out, /^HTTP\/2 200 ?\r\n/);
      assert.match(out, /\r\ncontent-security-policy: default-src 'self'; style-src 'self'; script-src 'self'; frame-ancestors 'none'; base-uri 'none'\r\n/);
      assert.ok(out.endsWith('{"status":"ok","version":"0.1.0"}'));
    });

    test('every refusal carries the security headers', async () => {
      const bearer = { authorization: `Bearer ${p.userSession.token}` };
      const cases = [
        { what: 'no session', req: { path: '/api/v1/nowhere' }, status: 401, message: EXPIRED },
        { what: 'foreign origin', req: { method: 'POST', path: '/x', headers: { origin: 'http://evil.test' } }, status: 403, message: ORIGIN_REFUSED },
        { what: 'non-admin', req: { path: '/admin/api/status', headers: bearer }, status: 403, message: '需要管理员权限' },
        { what: 'unknown path', req: { path: '/api/v1/nowhere', headers: bearer }, status: 404, message: NO_ROUTE },
        { what: 'body over the limit', req: { method: 'POST', path: '/api/v1/auth/login', body: 'x'.repeat(16_385) }, status: 413, message: '请求超过大小限制' },
      ];
      const session = await h2Session(svc.port);
      try {
        for (const c of cases) {
          assertError(await h1(svc.port, c.req), c.status, c.message, `h1 ${c.what}`);
          const h2headers = { ...c.req.headers };
          assertError(await h2(session, { ...c.req, headers: h2headers }), c.status, c.message, `h2 ${c.what}`);
        }
      } finally {
        session.close();
      }
    });

    test('same-origin rules for requests other than GET and HEAD', async () => {
      // A passing request goes on to the session check (401); a refused one stops at 403.
      const pass = 401;
      const port = svc.port;
      const cases = [
        { what: 'no Origin', headers: {}, h2: true, status: pass },
        { what: 'Origin "null"', headers: { origin: 'null' }, h2: true, status: 403 },
        { what: 'Origin is public_url, no Host', headers: { host: null, origin: `http://127.0.0.1:${port}` }, status: pass },
        { what: 'Origin is public_url, other Host', headers: { host: 'other.test', origin: `http://127.0.0.1:${port}` }, status: pass },
        { what: 'foreign Origin', headers: { origin: 'http://evil.test' }, h2: true, status: 403 },
        { what: 'foreign Origin, no Host', headers: { host: null, origin: 'http://evil.test' }, status: 403 },
        { what: 'Origin matches Host', headers: { host: `localhost:${port}`, origin: `http://localhost:${port}` }, status: pass },
        { what: 'Origin matches Host, normalised', headers: { host: `localhost:${port}`, origin: `HTTP://LOCALHOST:${port}` }, status: pass },
        { what: 'Origin with a path', headers: { host: `localhost:${port}`, origin: `http://localhost:${port}/x` }, status: 403 },
        { what: 'Origin with another port', headers: { host: `localhost:${port}`, origin: 'http://localhost:1' }, status: 403 },
        { what: 'ftp Origin', headers: { host: `localhost:${port}`, origin: `ftp://localhost:${port}` }, status: 403 },
      ];
      for (const c of cases) {
        for (const method of ['POST', 'DELETE']) {
          const r = await h1(port, { method, path: '/api/v1/nowhere', headers: c.headers });
          assert.equal(r.status, c.status, `h1 ${method} ${c.what}: ${r.text}`);
          if (c.status === 403) assertError(r, 403, ORIGIN_REFUSED, c.what);
        }
      }
      // Over HTTP/2 the :authority stands for Host.
      const h2cases = [
        { what: 'no Origin', headers: {}, status: pass },
        { what: 'Origin "null"', headers: { origin: 'null' }, status: 403 },
        { what: 'foreign Origin', headers: { origin: 'http://evil.test' }, status: 403 },
        { what: 'Origin is public_url, other authority', headers: { ':authority': 'other.test', origin: `http://127.0.0.1:${port}` }, status: pass },
        { what: 'Origin matches :authority', headers: { ':authority': `localhost:${port}`, origin: `http://localhost:${port}` }, status: pass },
        { what: 'Origin differs from :authority', headers: { ':authority': `localhost:${port}`, origin: `http://127.0.0.2:${port}` }, status: 403 },
      ];
      const session = await h2Session(port);
      try {
        for (const c of h2cases) {
          const r = await h2(session, { method: 'PUT', path: '/api/v1/nowhere', headers: c.headers });
          assert.equal(r.status, c.status, `h2 ${c.what}: ${r.text}`);
        }
      } finally {
        session.close();
      }
      // public_url "http://korvel.test:PORT/": the Origin without the "/" passes whatever Host says.
      const slashOrigin = `http://korvel.test:${slashSvc.port}`;
      for (const host of [null, 'elsewhere.test', `127.0.0.1:${slashSvc.port}`]) {
        const r = await h1(slashSvc.port, { method: 'POST', path: '/x', headers: { host, origin: slashOrigin } });
        assert.equal(r.status, pass, `trailing-slash public_url, Host ${host}`);
      }
      const refused = await h1(slashSvc.port, { method: 'POST', path: '/x', headers: { origin: `${slashOrigin}/` } });
      assert.equal(refused.status, 403, 'the Origin with the slash is not the public_url and not the Host');
    });

    test('session tokens from the bearer header and the kradmin cookie', async () => {
      const valid = p.userSession.token;
      const ok = 404; // a live session reaches the route table: unknown path
      const cases = [
        { what: 'valid bearer', headers: { authorization: `Bearer ${valid}` }, status: ok },
        { what: 'valid cookie', headers: { cookie: `kradmin=${valid}` }, status: ok },
        { what: 'bearer with two spaces (token untrimmed)', headers: { authorization: `Bearer  ${valid}` }, status: 401 },
        { what: 'expires equals the current second', headers: { authorization: `Bearer ${p.expiredNow.token}` }, status: 401 },
        { what: 'expires two minutes ahead', headers: { authorization: `Bearer ${p.expiresLater.token}` }, status: ok },
        { what: 'locked user', headers: { authorization: `Bearer ${p.lockedSession.token}` }, status: 401 },
        { what: 'token of 31 bytes', headers: { authorization: `Bearer ${p.short31.token}` }, status: 401 },
        { what: 'token of 32 bytes', headers: { authorization: `Bearer ${p.short32.token}` }, status: ok },
        { what: 'token of 256 bytes', headers: { authorization: `Bearer ${p.long256.token}` }, status: ok },
        { what: 'token of 257 bytes', headers: { authorization: `Bearer ${p.long257.token}` }, status: 401 },
        { what: 'unknown token', headers: { authorization: `Bearer ${'z'.repeat(43)}` }, status: 401 },
        { what: 'lower-case bearer alone', headers: { authorization: `bearer ${valid}` }, status: 401 },
        { what: 'lower-case bearer, cookie tried instead', headers: { authorization: `bearer ${'x'.repeat(43)}`, cookie: `kradmin=${valid}` }, status: ok },
        { what: 'Bearer + 20 bytes beats a valid cookie', headers: { authorization: `Bearer ${'y'.repeat(20)}`, cookie: `kradmin=${valid}` }, status: 401 },
        { what: 'another cookie first', headers: { cookie: `theme=dark; kradmin=${valid}` }, status: ok },
        { what: 'spaces around the piece', headers: { cookie: `theme=dark ;   kradmin=${valid}   ; lang=zh` }, status: ok },
        { what: 'empty first kradmin piece', headers: { cookie: `kradmin=; kradmin=${valid}` }, status: 401 },
        { what: 'kradmin name in another case', headers: { cookie: `KRADMIN=${valid}` }, status: 401 },
        { what: 'first of two cookie headers', headers: { cookie: [`kradmin=${valid}`, 'theme=dark'] }, status: ok },
        { what: 'kradmin only in the second cookie header', headers: { cookie: ['theme=dark', `kradmin=${valid}`] }, status: 401 },
      ];
      for (const c of cases) {
        const r = await h1(svc.port, { path: '/api/v1/nowhere', headers: c.headers });
        assertError(r, c.status, c.status === ok ? NO_ROUTE : EXPIRED, c.what);
      }
      // HTTP/2 clients may split the cookie into several fields; they count as one header.
      const session = await h2Session(svc.port);
      try {
        const split = await h2(session, { path: '/api/v1/nowhere', headers: { cookie: ['theme=dark', `kradmin=${valid}`] } });
        assertError(split, ok, NO_ROUTE, 'h2 split cookie');
        const bearer = await h2(session, { path: '/api/v1/nowhere', headers: { authorization: `Bearer ${p.adminSession.token}` } });
        assertError(bearer, ok, NO_ROUTE, 'h2 bearer');
      } finally {
        session.close();
      }
    });

    test('last_seen is written only when more than 300 s old', async () => {
      const now = Math.floor(Date.now() / 1000);
      const recent = await svc.db.seedSession({ userId: p.user.id, lastSeen: now - 290 });
      const stale = await svc.db.seedSession({ userId: p.user.id, lastSeen: now - 310 });
      seededTokens.push(recent.token, stale.token);
      for (const s of [recent, stale]) {
        const r = await h1(svc.port, { path: '/api/v1/nowhere', headers: { authorization: `Bearer ${s.token}` } });
        assert.equal(r.status, 404);
      }
      const after = Math.floor(Date.now() / 1000);
      const rows = await svc.db.sql('SELECT id, last_seen FROM kr_sessions WHERE id IN ($1, $2)', [recent.id, stale.id]);
      const seen = Object.fromEntries(rows.map((r) => [r.id, Number(r.last_seen)]));
      assert.equal(seen[recent.id], now - 290, 'used within 300 s: not written');
      assert.ok(seen[stale.id] >= now && seen[stale.id] <= after, `stale one set to the current time (${seen[stale.id]})`);
    });

    test('unknown paths, the admin gate and HEAD', async () => {
      const user = { authorization: `Bearer ${p.userSession.token}` };
      const admin = { authorization: `Bearer ${p.adminSession.token}` };
      const cases = [
        { what: 'unknown path without session', req: { path: '/no/such/path' }, status: 401, message: EXPIRED },
        { what: 'known path, other method, without session', req: { method: 'PUT', path: '/api/v1/account' }, status: 401, message: EXPIRED },
        { what: 'unknown path with session', req: { path: '/no/such/path', headers: user }, status: 404, message: NO_ROUTE },
        { what: 'PUT /api/v1/account', req: { method: 'PUT', path: '/api/v1/account', headers: user }, status: 404, message: NO_ROUTE },
        { what: 'DELETE key envelope', req: { method: 'DELETE', path: '/api/v1/sync/key-envelope', headers: user }, status: 404, message: NO_ROUTE },
        { what: 'GET /admin/api by an admin', req: { path: '/admin/api', headers: admin }, status: 404, message: NO_ROUTE },
        { what: 'admin path without session', req: { path: '/admin/api/nowhere' }, status: 401, message: EXPIRED },
        { what: 'non-admin GET', req: { path: '/admin/api/nowhere', headers: user }, status: 403, message: '需要管理员权限' },
        { what: 'non-admin PATCH with the marker', req: { method: 'PATCH', path: '/admin/api/nowhere', headers: { ...user, 'x-korvel-admin': '1' } }, status: 403, message: '需要管理员权限' },
        { what: 'admin PATCH without the marker', req: { method: 'PATCH', path: '/admin/api/settings', headers: admin }, status: 403, message: '管理请求缺少同源校验标记' },
        { what: 'admin PATCH with marker "11"', req: { method: 'PATCH', path: '/admin/api/settings', headers: { ...admin, 'x-korvel-admin': '11' } }, status: 403, message: '管理请求缺少同源校验标记' },
        { what: 'admin PATCH with marker "true"', req: { method: 'PATCH', path: '/admin/api/settings', headers: { ...admin, 'x-korvel-admin': 'true' } }, status: 403, message: '管理请求缺少同源校验标记' },
        { what: 'admin GET of an unknown admin path', req: { path: '/admin/api/nowhere', headers: admin }, status: 404, message: '管理接口不存在' },
        { what: 'admin PATCH with the marker, unknown admin path', req: { method: 'PATCH', path: '/admin/api/nowhere', headers: { ...admin, 'x-korvel-admin': '1' } }, status: 404, message: '管理接口不存在' },
      ];
      for (const c of cases) assertError(await h1(svc.port, c.req), c.status, c.message, c.what);

      // HEAD needs a session even for the public paths, and never carries a body.
      for (const [what, headers, status] of [
        ['HEAD /healthz without session', {}, 401],
        ['HEAD /healthz with session', user, 404],
      ]) {
        const [r, ...rest] = await rawExchange(
          { port: svc.port },
          `HEAD /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\n${Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('')}connection: close\r\n\r\n`,
          { heads: [true] },
        );
        assert.equal(r.status, status, what);
        assert.equal(rest.length, 0, what);
        const raw = r.raw.toString('latin1');
        assert.ok(raw.endsWith('\r\n\r\n'), `${what}: no body bytes after the head: ${JSON.stringify(raw)}`);
        assertSecurityHeaders(r, what);
      }
      const session = await h2Session(svc.port);
      try {
        const r = await h2(session, { method: 'HEAD', path: '/healthz' });
        assert.equal(r.status, 401);
        assert.equal(r.body.length, 0);
      } finally {
        session.close();
      }
    });

    test('a body left unread is never taken for a request', async () => {
      const smuggled = `GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n`;
      const request =
        `POST /api/v1/nowhere HTTP/1.1\r\nhost: 127.0.0.1\r\norigin: http://evil.test\r\n` +
        `content-type: text/plain\r\ncontent-length: ${smuggled.length}\r\n\r\n${smuggled}` +
        `GET /api/v1/server HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n`;
      const responses = await rawExchange({ port: svc.port }, request);
      assertError(responses[0], 403, ORIGIN_REFUSED, 'first response');
      // The connection may close after the refusal; if it went on, the next answer is the
      // follow-up request, never the health check hidden in the body.
      assert.ok(responses.length <= 2, `${responses.length} responses`);
      for (const r of responses.slice(1)) assert.equal(r.json().name, 'Korvel自建同步服务');
      assert.ok(!responses.some((r) => r.text.includes('"status":"ok"')), 'the body was served as a request');
    });

    test('the request log line: method, path without query, status, elapsed_ms', async () => {
      const marker = `m${Date.now()}`;
      const r = await h1(svc.port, { path: `/api/v1/server?x=1&${marker}=secret` });
      assert.equal(r.status, 200);
      const r2 = await h1(svc.port, { method: 'BREW', path: `/api/v1/pot?${marker}=2`, headers: { authorization: `Bearer ${p.userSession.token}` } });
      assert.equal(r2.status, 404);
      // An absolute-form target without a path is logged as "/".
      const r3 = await h1(svc.port, { method: 'OPTIONS', path: `http://127.0.0.1:${svc.port}?${marker}=3` });
      assert.equal(r3.status, 401);
      const lines = await eventually(
        async () => {
          const all = await readLogLines(svc.dataDir);
          return all.filter((l) => l.fields?.message === 'http' && l.fields.method === 'BREW').length ? all : null;
        },
        { what: 'the http log lines' },
      );
      const http = lines.filter((l) => l.fields?.message === 'http');
      const info = http.find((l) => l.fields.path === '/api/v1/server' && l.fields.method === 'GET');
      assert.ok(info, 'a line for /api/v1/server');
      assert.deepEqual(Object.keys(info.fields), ['message', 'method', 'path', 'status', 'elapsed_ms']);
      assert.equal(info.level, 'INFO');
      assert.equal(info.target, 'korvel_sync_server::api');
      assert.equal(info.fields.status, 200);
      assert.ok(Number.isInteger(info.fields.elapsed_ms) && info.fields.elapsed_ms >= 0);
      const brew = http.find((l) => l.fields.method === 'BREW');
      assert.equal(brew.fields.path, '/api/v1/pot');
      assert.equal(brew.fields.status, 404);
      const options = await eventually(async () =>
        (await readLogLines(svc.dataDir)).find((l) => l.fields?.message === 'http' && l.fields.method === 'OPTIONS'),
      );
      assert.equal(options.fields.path, '/');
      assert.equal(options.fields.status, 401);

      const names = await logFiles(svc.dataDir);
      const text = (await Promise.all(names.map((n) => readFile(path.join(svc.dataDir, 'logs', n), 'utf8')))).join('');
      assert.ok(!text.includes(marker), 'no query string in the log');
      for (const token of seededTokens) assert.ok(!text.includes(token), 'no session token in the log');
      for (const l of http) assert.ok(!JSON.stringify(l).includes('127.0.0.1'), `no client address: ${JSON.stringify(l)}`);
    });
  });
}
