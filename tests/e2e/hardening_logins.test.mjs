// Login floods: many addresses of one network that guess at once must not hold the login
// permits for long nor lock out a real user who logs in from elsewhere, and a full
// attempt table must not hand an address that spent its attempts a fresh set.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { assertError, nextAddress } from './lib/api_client.mjs';
import { openEngine } from './lib/db.mjs';
import { freePort, makeDataDir, removeDir, startServer, startService } from './lib/harness.mjs';
import { loginFlood } from './lib/login_flood.mjs';

const PASSWORD = 'real user password';
const TOO_MANY = '尝试过于频繁，请稍后重试';
const BAD_JSON = 'JSON 格式错误';
const run = promisify(execFile);

describe('a full login-attempt table', () => {
  const size = 16;
  let svc;
  before(async () => {
    svc = await startService('sqlite', {}, { env: { KORVEL_TEST_LOGIN_ADDRESSES: size } });
  });
  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });

  // A malformed body: counted by the limiter, then refused before any password work.
  const attempt = (from) => svc.call('POST', '/api/v1/auth/login', { body: '[', from });

  test('keeps the address that spent its attempts while one-shot addresses come and go', async () => {
    const spent = nextAddress();
    for (let i = 0; i < 12; i += 1) assertError(await attempt(spent), 400, BAD_JSON, `attempt ${i + 1}`);
    assertError(await attempt(spent), 429, TOO_MANY, 'the thirteenth');

    // Four times as many one-shot addresses as the table holds: each is admitted.
    for (let i = 0; i < size * 4; i += 1) assertError(await attempt(nextAddress()), 400, BAD_JSON, `newcomer ${i}`);
    assertError(await attempt(spent), 429, TOO_MANY, 'the spent address after the table turned over');
  });
});

// 13 /24 networks, 250 addresses in each: a flood from all of them, 16 logins in flight for
// 10 s, while one user logs in once a second from elsewhere.
describe('a login flood from 3,200 addresses of one IPv4 /16', () => {
  let svc;
  before(async () => {
    svc = await startService('sqlite', { registration: true });
  });
  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });

  test('holds the permits only briefly, and the real user gets in every time', async (t) => {
    const reg = await svc.post('/api/v1/auth/register', { name: 'carol', password: PASSWORD }, { from: nextAddress() });
    assert.equal(reg.status, 200, reg.text);
    const real = nextAddress();
    const first = await svc.post('/api/v1/auth/login', { identifier: 'carol', password: PASSWORD }, { from: real });
    assert.equal(first.status, 200, `the real user's login before the flood: ${first.text}`);

    const result = await loginFlood({
      host: '127.0.0.1',
      port: svc.port,
      sources: { kind: 'v4', prefix: '127.200', count: 3200 },
      real: { from: real, path: '/api/v1/auth/login', identifier: 'carol', password: PASSWORD, logins: 10 },
    });
    t.diagnostic(JSON.stringify(result));
    assert.deepEqual(result.real, Array(10).fill(200), `the real user's logins during the flood: ${JSON.stringify(result)}`);
    // What reached a password check came out of the networks' buckets: 48 at once for each
    // /24, one more every 2.5 s.
    const guessed = result.flood[401] ?? 0;
    assert.ok(guessed <= 13 * (48 + result.elapsed / 2.5 + 1), `guesses of the flood: ${JSON.stringify(result)}`);
    assert.equal((await svc.post('/api/v1/auth/login', { identifier: 'carol', password: PASSWORD }, { from: nextAddress() })).status, 200);
  });
});

// One account that logged in from 120 addresses, each in a /24 of its own, so that each of them
// is an address with a recent login; then 16 clients flood wrong passwords for that account and
// for the administrator from all of them, while the administrator logs in once a second from
// the address he logged in from before.
describe("a login flood from one account's known addresses", () => {
  let svc;
  before(async () => {
    svc = await startService('sqlite', { registration: true });
  });
  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });

  test('leaves the administrator a way in', async (t) => {
    for (const name of ['mallory', 'boss']) {
      const reg = await svc.post('/api/v1/auth/register', { name, password: PASSWORD }, { from: nextAddress() });
      assert.equal(reg.status, 200, reg.text);
    }
    await svc.db.sql("UPDATE kr_users SET role='admin' WHERE name_key='boss'");
    const admin = nextAddress();
    const first = await svc.post('/admin/api/login', { identifier: 'boss', password: PASSWORD }, { from: admin });
    assert.equal(first.status, 200, `the administrator's login before the flood: ${first.text}`);

    const known = Array.from({ length: 120 }, () => nextAddress());
    const logIn = async (from) => {
      for (;;) {
        const r = await svc.post('/api/v1/auth/login', { identifier: 'mallory', password: PASSWORD }, { from });
        if (r.status !== 503) return r;
      }
    };
    for (let i = 0; i < known.length; i += 3) {
      const replies = await Promise.all(known.slice(i, i + 3).map(logIn));
      for (const r of replies) assert.equal(r.status, 200, `the account's login before the flood: ${r.text}`);
    }

    const result = await loginFlood({
      host: '127.0.0.1',
      port: svc.port,
      sources: { kind: 'list', addresses: known },
      identifiers: ['mallory', 'boss'],
      real: { from: admin, path: '/admin/api/login', identifier: 'boss', password: PASSWORD, logins: 10 },
    });
    t.diagnostic(JSON.stringify(result));
    const admitted = result.real.filter((status) => status === 200).length;
    assert.ok(admitted >= 8, `the administrator's logins during the flood: ${JSON.stringify(result)}`);
    assert.equal((await svc.post('/admin/api/login', { identifier: 'boss', password: PASSWORD }, { from: admin })).status, 200);
  });
});

// Logins from addresses that never logged in, as many at once as there are permits and then
// twice as many: none of them idles a permit nor is turned away while one is about to be free.
// The wait is made long here, so that a slow machine does not make the second four give up.
describe('logins from new addresses', () => {
  let svc;
  before(async () => {
    svc = await startService('sqlite', {}, { env: { KORVEL_TEST_LOGIN_WAIT_MS: 30_000 } });
  });
  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });

  test('take all four permits, and those beyond them wait for one', async () => {
    const burst = (n) =>
      Promise.all(Array.from({ length: n }, () => svc.post('/api/v1/auth/login', { identifier: 'nobody', password: PASSWORD }, { from: nextAddress() })));
    for (const [round, n] of [4, 4, 4, 4, 4, 4, 4, 4, 8, 8].entries()) {
      const statuses = (await burst(n)).map((r) => r.status);
      assert.deepEqual(statuses, Array(n).fill(401), `round ${round + 1}, ${n} at once`);
    }
  });
});

// The same from one IPv6 /48: a subscriber's 65,536 /64s. The server runs in a network
// namespace of its own with the /48 (and the administrator's /48 beside it) routed to its
// loopback, so that a client there may speak from any address in them.
const isCI = process.env.CI === 'true';
function namespaceSkipReason() {
  if (isCI) return false;
  if (process.getuid?.() !== 0) return 'making a network namespace needs root (the suite runs it under CI=true)';
  try {
    execFileSync('ip', ['-V'], { stdio: 'pipe' });
  } catch {
    return 'ip (iproute2) is not installed; scripts/install-deps installs it';
  }
  return false;
}

describe('a login flood from one IPv6 /48', { skip: namespaceSkipReason() }, () => {
  const ns = `korvel-e2e-${process.pid}`;
  const helper = path.join(path.dirname(fileURLToPath(import.meta.url)), 'lib', 'login_flood.mjs');
  let made = false;
  let dataDir;
  let db;
  let server;
  let port;

  // One request of the helper, run inside the namespace.
  const inNamespace = async (request) => {
    const { stdout } = await run('ip', ['netns', 'exec', ns, process.execPath, helper, JSON.stringify(request)], {
      timeout: 120_000,
      maxBuffer: 1 << 20,
    });
    return JSON.parse(stdout);
  };

  before(async () => {
    execFileSync('ip', ['netns', 'add', ns]);
    made = true;
    execFileSync('ip', ['-n', ns, 'link', 'set', 'lo', 'up']);
    for (const prefix of ['2001:db8:77::/48', '2001:db8:99::/48']) {
      execFileSync('ip', ['-n', ns, '-6', 'route', 'add', 'local', prefix, 'dev', 'lo']);
    }
    // A socket may take a source address that only a route makes local; in this namespace only.
    execFileSync('ip', ['netns', 'exec', ns, 'sysctl', '-qw', 'net.ipv6.ip_nonlocal_bind=1']);

    dataDir = await makeDataDir();
    db = await openEngine('sqlite', dataDir);
    port = await freePort();
    await db.writeConfig(port, { listen: `[::1]:${port}`, registration: true });
    server = await startServer(['--data-dir', dataDir, 'run'], { launcher: ['ip', 'netns', 'exec', ns] });
    const waited = await inNamespace({ wait: { host: '::1', port } });
    assert.ok(waited.up, `the service in the namespace did not answer: ${server.stderr()}`);
  });
  after(async () => {
    try {
      if (server) assert.deepEqual(await server.stop('SIGTERM'), { status: 0, signal: null }, server.stderr());
    } finally {
      await db?.close();
      if (dataDir) await removeDir(dataDir);
      if (made) execFileSync('ip', ['netns', 'del', ns]);
    }
  });

  test('holds the permits only briefly, and the administrator gets in every time', async (t) => {
    const admin = '2001:db8:99::1';
    const reg = await inNamespace({
      post: { host: '::1', port, path: '/api/v1/auth/register', from: '2001:db8:99:1::2', json: { name: 'boss', password: PASSWORD } },
    });
    assert.equal(reg.status, 200, JSON.stringify(reg));
    await db.sql("UPDATE kr_users SET role='admin' WHERE name_key='boss'");
    const first = await inNamespace({
      post: { host: '::1', port, path: '/admin/api/login', from: admin, json: { identifier: 'boss', password: PASSWORD } },
    });
    assert.equal(first.status, 200, `the administrator's login before the flood: ${JSON.stringify(first)}`);

    const result = await inNamespace({
      flood: {
        host: '::1',
        port,
        sources: { kind: 'v6', prefix: '2001:db8:77', count: 65536 },
        real: { from: admin, path: '/admin/api/login', identifier: 'boss', password: PASSWORD, logins: 10 },
      },
    });
    t.diagnostic(JSON.stringify(result));
    assert.deepEqual(result.real, Array(10).fill(200), `the administrator's logins during the flood: ${JSON.stringify(result)}`);
    // The /48's bucket: 192 at once, one more every 0.625 s.
    const guessed = result.flood[401] ?? 0;
    assert.ok(guessed <= 192 + result.elapsed / 0.625 + 1, `guesses of the flood: ${JSON.stringify(result)}`);
  });
});
