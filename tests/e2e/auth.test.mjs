// Login, registration, refresh and logout against the real service on each engine: sessions in
// the database, device ids, refused logins and their audit events, the attempt limiter, the
// login permits, the console cookie.
//
// Every test speaks from loopback addresses of its own (127.0.x.y), so the per-address attempt
// limiter of one test never refuses another.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import { UUID_V4, assertError, assertEvent, nextAddress } from './lib/api_client.mjs';
import { pgSkipReason } from './lib/db.mjs';
import { startService } from './lib/harness.mjs';
import { rawConnect } from './lib/http_client.mjs';

const EXPIRED = '登录已失效，请重新登录';
const TOO_MANY = '尝试过于频繁，请稍后重试';
const BUSY = '登录服务忙，请稍后重试';
const PASSWORD = 'correct horse 1';
const COOKIE_TAIL = '; Path=/; HttpOnly; SameSite=Strict; Max-Age=28800';
const COOKIE_CLEAR = 'kradmin=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0';

function sha256(text) {
  return createHash('sha256').update(text, 'utf8').digest('hex');
}

function assertLoginReply(reply, { deviceId, name, withToken = true }) {
  assert.equal(reply.status, 200, reply.text);
  const keys = withToken ? ['device_id', 'expires_at', 'session_token', 'user'] : ['device_id', 'expires_at', 'user'];
  assert.deepEqual(Object.keys(reply.json), keys);
  if (deviceId instanceof RegExp) assert.match(reply.json.device_id, deviceId);
  else assert.equal(reply.json.device_id, deviceId);
  assert.match(reply.json.expires_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$/);
  if (withToken) assert.match(reply.json.session_token, /^[A-Za-z0-9_-]{43}$/);
  assert.equal(reply.json.user.name, name);
}

for (const engine of ['sqlite', 'postgres']) {
  describe(`login and registration on ${engine}`, { skip: engine === 'postgres' ? pgSkipReason() ?? false : false }, () => {
    let svc;
    before(async () => {
      svc = await startService(engine, { registration: true });
    });
    after(async () => {
      await svc?.stop();
    });

    async function register(name, fields = {}) {
      const reply = await svc.post('/api/v1/auth/register', { name, password: PASSWORD, ...fields }, { from: nextAddress() });
      assert.equal(reply.status, 200, `register ${name}: ${reply.text}`);
      return reply.json;
    }

    test('registration logs the new account in, with the rows and events it writes', async () => {
      const before_ = Math.floor(Date.now() / 1000);
      const reply = await svc.post(
        '/api/v1/auth/register',
        { name: '  Alice_1 ', email: ' Alice@Example.ORG ', password: PASSWORD, device_id: 'not-a-uuid', device_name: ' Pixel\u0007 8 ', client_kind: 'android' },
        { from: nextAddress() },
      );
      assertLoginReply(reply, { deviceId: UUID_V4, name: 'Alice_1' });
      const user = reply.json.user;
      assert.deepEqual(Object.keys(user), ['created', 'email', 'email_verified', 'id', 'name', 'role', 'scheme', 'status']);
      assert.equal(user.email, 'alice@example.org');
      assert.equal(user.role, 'user');
      assert.equal(user.status, 'active');
      assert.equal(user.scheme, '86');
      assert.equal(user.email_verified, false);

      const [row] = await svc.db.sql('SELECT * FROM kr_users WHERE id=$1', [user.id]);
      assert.equal(row.name_key, 'alice_1');
      assert.equal(row.pass.length, 97);
      assert.equal(row.revision, 1, 'the login after creation bumps the revision');
      const sessions = await svc.db.sql('SELECT * FROM kr_sessions WHERE user_id=$1', [user.id]);
      assert.equal(sessions.length, 1);
      const s = sessions[0];
      assert.match(s.id, UUID_V4);
      assert.equal(s.device_id, reply.json.device_id);
      assert.equal(s.device_name, 'Pixel 8');
      assert.equal(s.client_kind, 'android');
      assert.equal(s.token_hash, sha256(reply.json.session_token));
      assert.equal(s.created, s.last_seen);
      assert.ok(s.created >= before_);
      assert.ok(s.expires - s.created >= 2591999 && s.expires - s.created <= 2592000);
      assert.equal(reply.json.expires_at, new Date(s.expires * 1000).toISOString().replace('.000Z', '+00:00'));

      const events = await svc.db.sql('SELECT * FROM kr_events WHERE user_id=$1 ORDER BY action DESC', [user.id]);
      assert.equal(events.length, 2);
      assertEvent(events[0], { user_id: user.id, device_id: '', action: 'user-create', status: 200 }, 'user-create');
      assertEvent(events[1], { user_id: user.id, device_id: s.device_id, action: 'login', status: 200 }, 'login');

      const account = await svc.call('GET', '/api/v1/account', { token: reply.json.session_token });
      assert.equal(account.status, 200);
    });

    test('registration refusals leave nothing behind', async () => {
      await register('bob', { email: 'bob@example.org' });
      const from = nextAddress();
      const cases = [
        [{ name: 'BOB', email: '' }, 409, '用户名或邮箱已经使用', 'name in another case'],
        [{ name: 'bobby', email: 'BOB@example.org' }, 409, '用户名或邮箱已经使用', 'e-mail in another case'],
        [{ name: 'b', email: '' }, 400, '用户名须为 2–20 位中文、字母、数字或下划线', 'name too short'],
        [{ name: 'bobby', email: 'bob at example' }, 400, '邮箱格式不正确', 'bad e-mail'],
        [{ name: 'bobby', email: '', password: 'short12' }, 400, '密码须为 8–128 位', 'short password'],
      ];
      for (const [fields, status, message, what] of cases) {
        assertError(await svc.post('/api/v1/auth/register', { password: PASSWORD, ...fields }, { from }), status, message, what);
      }
      assertError(await svc.call('POST', '/api/v1/auth/register', { body: '{"name":', from }), 400, 'JSON 格式错误', 'bad body');
      const rows = await svc.db.sql("SELECT name FROM kr_users WHERE name_key IN ('bob','bobby','b')");
      assert.deepEqual(rows.map((r) => r.name), ['bob']);
      // Accounts without an e-mail address never collide on it.
      await register('carol');
      await register('dave');
    });

    test('login by name or e-mail with every device-id form', async () => {
      const reg = await register('erin', { email: 'erin@example.org' });
      const from = nextAddress();
      const id = '0f8fad5b-d9cb-469f-a165-70867728950e';
      const cases = [
        ['  ERIN ', id.toUpperCase(), id],
        ['Erin@EXAMPLE.org', id.replaceAll('-', ''), id],
        ['erin', `{${id}}`, id],
        ['erin', `urn:uuid:${id}`, id],
        ['erin', 'phone-1', UUID_V4],
        ['erin', 42, UUID_V4],
      ];
      const seen = new Set();
      for (const [identifier, deviceId, expected] of cases) {
        const reply = await svc.post('/api/v1/auth/login', { identifier, password: PASSWORD, device_id: deviceId }, { from });
        assertLoginReply(reply, { deviceId: expected, name: 'erin' });
        assert.equal(reply.json.user.id, reg.user.id);
        seen.add(reply.json.device_id);
        const [s] = await svc.db.sql('SELECT device_id FROM kr_sessions WHERE token_hash=$1', [sha256(reply.json.session_token)]);
        assert.equal(s.device_id, reply.json.device_id, `${deviceId}`);
      }
      assert.equal(seen.size, 3, 'one id for the valid forms, a fresh one for each invalid id');
    });

    test('one session per device: a second login from the same device replaces the first', async () => {
      const device = 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee';
      const reg = await register('frank', { device_id: device });
      const from = nextAddress();
      const login = (device_id) => svc.post('/api/v1/auth/login', { identifier: 'frank', password: PASSWORD, device_id }, { from });
      const first = (await login(device)).json.session_token;
      const second = (await login(device)).json.session_token;
      const other = (await login('bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee')).json.session_token;
      assertError(await svc.call('GET', '/api/v1/account', { token: reg.session_token }), 401, EXPIRED, 'registration session');
      assertError(await svc.call('GET', '/api/v1/account', { token: first }), 401, EXPIRED, 'replaced session');
      assert.equal((await svc.call('GET', '/api/v1/account', { token: second })).status, 200);
      assert.equal((await svc.call('GET', '/api/v1/account', { token: other })).status, 200);
      const rows = await svc.db.sql('SELECT device_id FROM kr_sessions WHERE user_id=$1 ORDER BY device_id', [reg.user.id]);
      assert.deepEqual(rows.map((r) => r.device_id), [device, 'bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee']);
      const revision = (await svc.db.sql('SELECT revision FROM kr_users WHERE id=$1', [reg.user.id]))[0].revision;
      assert.equal(revision, 4, 'registration and three logins');
    });

    test('refused logins answer alike and store the refused-login event', async () => {
      await register('grace');
      const locked = await register('heidi');
      await svc.db.sql("UPDATE kr_users SET status='locked' WHERE id=$1", [locked.user.id]);
      const from = nextAddress();
      const refusedCount = async () => (await svc.db.sql("SELECT * FROM kr_events WHERE action='login' AND status=401")).length;
      const start = await refusedCount();
      const cases = [
        ['/api/v1/auth/login', 'nobody', PASSWORD, 'unknown name'],
        ['/api/v1/auth/login', '', PASSWORD, 'empty identifier'],
        ['/api/v1/auth/login', 'grace', 'wrong password!', 'wrong password'],
        ['/api/v1/auth/login', 'heidi', PASSWORD, 'locked account'],
        ['/admin/api/login', 'grace', PASSWORD, 'admin login of an ordinary user'],
      ];
      for (const [path, identifier, password, what] of cases) {
        const reply = await svc.post(path, { identifier, password }, { from });
        assertError(reply, 401, EXPIRED, what);
        assert.equal(reply.headers['set-cookie'], undefined, what);
      }
      const events = await svc.db.sql("SELECT * FROM kr_events WHERE action='login' AND status=401");
      assert.equal(events.length - start, cases.length);
      for (const e of events) assertEvent(e, { user_id: '', device_id: '', action: 'login', status: 401, detail: '登录失败' }, 'refused');

      // The password policy answers before any verification, and records nothing.
      assertError(await svc.post('/api/v1/auth/login', { identifier: 'nobody', password: 'short12' }, { from }), 400, '密码须为 8–128 位', 'policy');
      assert.equal(await refusedCount(), start + cases.length);
    });

    test('the limiter allows twelve attempts per address on all three routes together', async () => {
      const from = nextAddress();
      // Malformed bodies: each attempt passes the limiter and the permit, then fails without hashing.
      for (let i = 0; i < 12; i += 1) {
        const path = ['/api/v1/auth/login', '/admin/api/login', '/api/v1/auth/register'][i % 3];
        assertError(await svc.call('POST', path, { body: '[', from }), 400, 'JSON 格式错误', `attempt ${i + 1}`);
      }
      for (const path of ['/api/v1/auth/login', '/admin/api/login', '/api/v1/auth/register']) {
        assertError(await svc.post(path, { identifier: 'grace', password: PASSWORD }, { from }), 429, TOO_MANY, path);
      }
      assertError(await svc.call('POST', '/api/v1/auth/login', { body: '[', from: nextAddress() }), 400, 'JSON 格式错误', 'other address');
    });

    test('the four login permits: a burst of logins gets some 503 replies', async () => {
      // Four logins hold the permits and sixteen more may wait for one; a burst well past that
      // finds the line full. Whether a given request does depends on timing, so the burst is
      // repeated until one is refused; the limiter is kept out of it by one address per request.
      let busy = 0;
      let answered = 0;
      for (let round = 0; round < 3 && busy === 0; round += 1) {
        const replies = await Promise.all(
          Array.from({ length: 40 }, () => svc.post('/api/v1/auth/login', { identifier: 'nobody', password: PASSWORD }, { from: nextAddress() })),
        );
        for (const r of replies) {
          if (r.status === 503) {
            assertError(r, 503, BUSY, 'busy');
            busy += 1;
          } else {
            assertError(r, 401, EXPIRED, 'unknown');
            answered += 1;
          }
        }
      }
      assert.ok(busy > 0, 'some logins found no permit');
      assert.ok(answered >= 4, 'every permit was in use');
      const after_ = await svc.post('/api/v1/auth/login', { identifier: 'nobody', password: PASSWORD }, { from: nextAddress() });
      assertError(after_, 401, EXPIRED, 'permits come back');
    });

    test('login heads whose bodies never come hold no login permit', async () => {
      // More stalled heads than there are permits, each announcing a body it never sends.
      const stalled = [];
      for (const path of ['/api/v1/auth/login', '/api/v1/auth/login', '/admin/api/login', '/api/v1/auth/register', '/api/v1/auth/login', '/api/v1/auth/register']) {
        const socket = await rawConnect({ port: svc.port });
        socket.on('error', () => {});
        socket.write(`POST ${path} HTTP/1.1\r\nHost: 127.0.0.1:${svc.port}\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n{`);
        stalled.push(socket);
      }
      try {
        await new Promise((r) => setTimeout(r, 500));
        const login = await svc.post('/api/v1/auth/login', { identifier: 'nobody', password: PASSWORD }, { from: nextAddress() });
        assertError(login, 401, EXPIRED, 'a login beside the stalled heads');
        const created = await svc.post('/api/v1/auth/register', { name: 'stall_ok', password: PASSWORD }, { from: nextAddress() });
        assertLoginReply(created, { deviceId: UUID_V4, name: 'stall_ok' });
      } finally {
        for (const socket of stalled) socket.destroy();
      }
    });

    test('admin login sets the console cookie; the cookie cannot refresh; logout clears it', async () => {
      const reg = await register('ivan');
      await svc.db.sql("UPDATE kr_users SET role='admin' WHERE id=$1", [reg.user.id]);
      const reply = await svc.post('/admin/api/login', { identifier: 'ivan', password: PASSWORD, client_kind: 'desktop', device_id: 'x' }, { from: nextAddress() });
      assertLoginReply(reply, { deviceId: UUID_V4, name: 'ivan', withToken: false });
      assert.equal(reply.json.user.role, 'admin');
      const setCookie = reply.headers['set-cookie'];
      assert.equal(setCookie.length, 1);
      const m = /^kradmin=([A-Za-z0-9_-]{43})(.*)$/.exec(setCookie[0]);
      assert.ok(m, setCookie[0]);
      assert.equal(m[2], COOKIE_TAIL, 'no Secure on an http public_url');
      const token = m[1];
      const [s] = await svc.db.sql('SELECT * FROM kr_sessions WHERE token_hash=$1', [sha256(token)]);
      assert.equal(s.client_kind, 'admin-web');
      assert.ok(s.expires - s.created >= 28799 && s.expires - s.created <= 28800);
      const cookie = `theme=dark; kradmin=${token}`;

      const account = await svc.call('GET', '/api/v1/account', { cookie });
      assert.equal(account.status, 200);
      assert.equal(account.json.device_id, s.device_id);
      // A console session must not turn into a script-readable 30-day token.
      const refresh = await svc.call('POST', '/api/v1/auth/refresh', { cookie });
      assertError(refresh, 401, EXPIRED, 'refresh by cookie');
      assert.equal((await svc.call('GET', '/api/v1/account', { cookie })).status, 200, 'the refused refresh changed nothing');

      const logout = await svc.call('POST', '/api/v1/auth/logout', { cookie });
      assert.equal(logout.status, 200);
      assert.deepEqual(logout.json, { ok: true });
      assert.deepEqual(logout.headers['set-cookie'], [COOKIE_CLEAR]);
      assert.equal((await svc.db.sql('SELECT id FROM kr_sessions WHERE id=$1', [s.id])).length, 0);
      assertError(await svc.call('GET', '/api/v1/account', { cookie }), 401, EXPIRED, 'after logout');

      // The same ordinary login still works for an administrator, with a token.
      const plain = await svc.post('/api/v1/auth/login', { identifier: 'ivan', password: PASSWORD }, { from: nextAddress() });
      assertLoginReply(plain, { deviceId: UUID_V4, name: 'ivan' });
      assert.equal(plain.headers['set-cookie'], undefined);
    });

    test('refresh hands out a new token for the same device and ends the old one; logout ends one session', async () => {
      const reg = await register('judy', { device_id: 'cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee', device_name: 'Laptop', client_kind: 'desktop' });
      const other = await svc.post('/api/v1/auth/login', { identifier: 'judy', password: PASSWORD }, { from: nextAddress() });
      const old = reg.session_token;
      const refreshed = await svc.call('POST', '/api/v1/auth/refresh', { token: old });
      assertLoginReply(refreshed, { deviceId: 'cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee', name: 'judy' });
      assert.equal(refreshed.headers['set-cookie'], undefined);
      assert.notEqual(refreshed.json.session_token, old);
      assertError(await svc.call('GET', '/api/v1/account', { token: old }), 401, EXPIRED, 'old token');
      const [s] = await svc.db.sql('SELECT * FROM kr_sessions WHERE token_hash=$1', [sha256(refreshed.json.session_token)]);
      assert.equal(s.device_name, 'Laptop');
      assert.equal(s.client_kind, 'desktop');
      const logins = await svc.db.sql("SELECT * FROM kr_events WHERE user_id=$1 AND action='login' AND device_id=$2", [reg.user.id, s.device_id]);
      assert.equal(logins.length, 2, 'registration and refresh');

      const logout = await svc.call('POST', '/api/v1/auth/logout', { token: refreshed.json.session_token });
      assert.equal(logout.status, 200);
      assert.deepEqual(logout.json, { ok: true });
      assert.deepEqual(logout.headers['set-cookie'], [COOKIE_CLEAR]);
      assertError(await svc.call('GET', '/api/v1/account', { token: refreshed.json.session_token }), 401, EXPIRED, 'after logout');
      assert.equal((await svc.call('GET', '/api/v1/account', { token: other.json.session_token })).status, 200, 'other devices stay');
      assertError(await svc.call('POST', '/api/v1/auth/refresh', {}), 401, EXPIRED, 'refresh without a session');
      assertError(await svc.call('POST', '/api/v1/auth/logout', {}), 401, EXPIRED, 'logout without a session');
    });
  });

  describe(`closed registration and an https public_url on ${engine}`, { skip: engine === 'postgres' ? pgSkipReason() ?? false : false }, () => {
    let svc;
    before(async () => {
      svc = await startService(engine, { public_url: 'https://sync.example.org/' });
    });
    after(async () => {
      await svc?.stop();
    });

    test('registration is refused after the limiter, the permit and the body', async () => {
      const from = nextAddress();
      assertError(await svc.call('POST', '/api/v1/auth/register', { body: '{', from }), 400, 'JSON 格式错误', 'bad body first');
      assertError(await svc.post('/api/v1/auth/register', { name: 'kate', password: PASSWORD }, { from }), 403, '公开注册已关闭，请联系此服务器管理员', 'closed');
      assert.equal((await svc.db.sql('SELECT id FROM kr_users')).length, 0);
    });

    test('the console cookie carries Secure', async () => {
      // No registration here: the administrator's hash comes from the service itself.
      const other = await startService(engine, { registration: true });
      let pass;
      try {
        const r = await other.post('/api/v1/auth/register', { name: 'root', password: PASSWORD }, { from: nextAddress() });
        assert.equal(r.status, 200, r.text);
        pass = (await other.db.sql("SELECT pass FROM kr_users WHERE name_key='root'"))[0].pass;
      } finally {
        await other.stop();
      }
      await svc.db.seedUser({ name: 'root', role: 'admin', pass });
      const reply = await svc.post('/admin/api/login', { identifier: 'root', password: PASSWORD }, { from: nextAddress() });
      assert.equal(reply.status, 200, reply.text);
      assert.match(reply.headers['set-cookie'][0], /^kradmin=[A-Za-z0-9_-]{43}; Path=\/; HttpOnly; SameSite=Strict; Max-Age=28800; Secure$/);
    });
  });
}
