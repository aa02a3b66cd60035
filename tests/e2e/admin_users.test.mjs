// The admin user routes on both engines: list and search, creation, update with the guards that
// keep an administrator, deletion, session revocation, vault reset and devices, and two
// administrators demoting each other at the same moment.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import { seedAdmin } from './lib/admin_client.mjs';
import { assertError, assertEvent, nextAddress } from './lib/api_client.mjs';
import { pgSkipReason } from './lib/db.mjs';
import { startService } from './lib/harness.mjs';
import { eventually } from './lib/http_client.mjs';

const INTERNAL = '服务内部错误，请查看服务日志';
const EXPIRED = '登录已失效，请重新登录';
const KEEP_ONE = '必须保留至少一个可用管理员';
const NOT_SELF = '不能停用或降级当前管理员';
const UNKNOWN = '管理接口不存在';
const PASSWORD = 'correct horse 1';

for (const engine of ['sqlite', 'postgres']) {
  describe(`admin user management on ${engine}`, { skip: engine === 'postgres' ? pgSkipReason() ?? false : false }, () => {
    let svc;
    let admin;
    const userRow = async (id) => (await svc.db.sql('SELECT * FROM kr_users WHERE id=$1', [id]))[0];
    const sessionCount = async (id) => (await svc.db.sql('SELECT id FROM kr_sessions WHERE user_id=$1', [id])).length;
    const lastEvent = async (action) =>
      (await svc.db.sql('SELECT * FROM kr_events WHERE action=$1 ORDER BY at DESC, id DESC', [action]))[0];
    const alive = async (session) => (await svc.call('GET', '/api/v1/account', { token: session.token })).status;
    const patch = (id, json, who = admin) => who.send('PATCH', `/admin/api/users/${id}`, json);

    before(async () => {
      // A request that finds no password permit waits for one only a moment here, so that the
      // test of the busy answers need not outlast the logins that hold them.
      svc = await startService(engine, {}, { env: { KORVEL_TEST_LOGIN_WAIT_MS: 1 } });
      admin = await seedAdmin(svc, { name: 'root' });
    });
    after(async () => {
      await svc?.stop();
    });

    test('list and search: newest first, literal wildcards, lower-cased query, offset', async () => {
      const base = 1_800_000_000;
      const seeded = [
        ['percent%50', 'p@example.org'],
        ['under_score', 'u@example.org'],
        ['underXscore', 'x@example.org'],
        ['bang!one', 'bang@example.org'],
        ['Anna', 'anna.k@example.org'],
      ];
      const users = [];
      for (const [i, [name, email]] of seeded.entries()) {
        users.push(await svc.db.seedUser({ name, email, created: base + i, key_generation: i }));
      }
      const now = Math.floor(Date.now() / 1000);
      const bundle = 'INSERT INTO kr_bundles(user_id,namespace,generation,body,byte_size,device_id,updated) VALUES($1,$2,1,$3,$4,$5,$6)';
      await svc.db.sql(bundle, [users[4].id, 'skins', '{}', 70, '', now]);
      await svc.db.sql(bundle, [users[4].id, 'config', '{}', 30, '', now]);

      const search = async (q, extra = '') => {
        const r = await admin.get(`/admin/api/users?q=${encodeURIComponent(q)}${extra}`);
        assert.equal(r.status, 200, r.text);
        return r.json.users.map((u) => u.name);
      };
      const cases = [
        ['%', ['percent%50']],
        ['_', ['under_score']],
        ['r_s', ['under_score']],
        ['!', ['bang!one']],
        ['g!o', ['bang!one']],
        ['ANNA', ['Anna']],
        ['ANNA.K@EXAMPLE', ['Anna']],
        ['@example.org', ['Anna', 'bang!one', 'underXscore', 'under_score', 'percent%50']],
        ['  under\u0001x ', ['underXscore']],
        ['nobody', []],
      ];
      for (const [q, names] of cases) assert.deepEqual(await search(q), names, `q=${JSON.stringify(q)}`);

      const all = await admin.get('/admin/api/users');
      assert.deepEqual(Object.keys(all.json), ['offset', 'users']);
      assert.equal(all.json.offset, 0);
      assert.deepEqual(all.json.users.map((u) => u.name), ['Anna', 'bang!one', 'underXscore', 'under_score', 'percent%50', 'root']);
      const anna = all.json.users[0];
      assert.deepEqual(anna, {
        bytes: 100, created: base + 4, email: 'anna.k@example.org', email_verified: false, id: users[4].id, key_generation: 4,
        name: 'Anna', role: 'user', scheme: '86', status: 'active',
      });
      assert.deepEqual(Object.keys(anna), ['bytes', 'created', 'email', 'email_verified', 'id', 'key_generation', 'name', 'role', 'scheme', 'status']);
      assert.ok(!all.text.includes('not-a-hash'), 'no password hash');
      assert.deepEqual(await search('', '&offset=4'), ['percent%50', 'root']);
      assert.deepEqual((await admin.get('/admin/api/users?offset=99')).json, { offset: 99, users: [] });
      assert.equal((await admin.get('/admin/api/users?q=%20%20')).json.users.length, 6, 'only spaces searches everything');

      const many = [];
      for (let i = 0; i < 55; i += 1) many.push(`('${randomUUID()}','bulk${i}','bulk${i}','','x','user','active',${base - 100 + i},0,0,'')`);
      await svc.db.sql(`INSERT INTO kr_users(id,name,name_key,email,pass,role,status,created,revision,key_generation,envelope) VALUES ${many.join(',')}`);
      assert.equal((await search('bulk')).length, 50, '50 a page');
      assert.equal((await search('bulk', '&offset=50')).length, 5);
      await svc.db.sql("DELETE FROM kr_users WHERE name LIKE 'bulk%' OR created >= $1", [base]);
    });

    test('creation: the role word, the reply and its event', async () => {
      const cases = [
        [{ name: 'newadmin', password: PASSWORD, role: 'admin' }, 'admin'],
        [{ name: 'capsadmin', password: PASSWORD, role: 'ADMIN' }, 'user'],
        [{ name: 'plain', password: PASSWORD, email: ' Plain@Example.org ' }, 'user'],
        [{ name: 'other', password: PASSWORD, role: 'superuser' }, 'user'],
      ];
      for (const [json, role] of cases) {
        const r = await admin.send('POST', '/admin/api/users', json);
        assert.equal(r.status, 200, r.text);
        assert.deepEqual(Object.keys(r.json), ['user']);
        assert.equal(r.json.user.role, role, json.name);
        assert.equal(r.json.user.status, 'active');
        const stored = await userRow(r.json.user.id);
        assert.equal(stored.revision, 0);
        assert.match(stored.pass, /^\$argon2id\$/);
        const [created] = await svc.db.sql("SELECT * FROM kr_events WHERE action='user-create' AND user_id=$1", [r.json.user.id]);
        assertEvent(created, { user_id: r.json.user.id, device_id: '', action: 'user-create', status: 200 }, 'user-create');
      }
      assert.equal((await userRow((await admin.get('/admin/api/users?q=plain')).json.users[0].id)).email, 'plain@example.org');
      assertError(await admin.send('POST', '/admin/api/users', { name: 'plain', password: PASSWORD }), 409, '用户名或邮箱已经使用', 'taken name');
      assertError(await admin.send('POST', '/admin/api/users', { name: 'x', password: PASSWORD }), 400, '用户名须为 2–20 位中文、字母、数字或下划线', 'bad name');
      assertError(await admin.send('POST', '/admin/api/users', { name: 'shortpw', password: 'short' }), 400, '密码须为 8–128 位', 'bad password');
      assertError(await admin.send('POST', '/admin/api/users', undefined, { body: '{' }), 400, 'JSON 格式错误', 'not JSON');
      // A logged-in admin created here can be demoted again (two active admins).
      await svc.db.sql("DELETE FROM kr_users WHERE name IN ('newadmin','capsadmin','plain','other')");
    });

    test('update: checks in their order, sessions ended only where they must be', async () => {
      const user = await svc.db.seedUser({ name: 'target' });
      const device = await svc.db.seedSession({ userId: user.id });
      const rev = async () => (await userRow(user.id)).revision;

      const refusals = [
        [{ status: 'Active' }, '账号状态或角色无效'],
        [{ status: '' }, '账号状态或角色无效'],
        [{ role: 'Admin' }, '账号状态或角色无效'],
        [{ role: 'owner', status: 'locked' }, '账号状态或角色无效'],
        [{ password: 'short12' }, '密码须为 8–128 位'],
      ];
      for (const [json, message] of refusals) {
        const before_ = await rev();
        assertError(await patch(user.id, json), 400, message, JSON.stringify(json));
        assert.equal(await rev(), before_, `${JSON.stringify(json)} rolls the revision back`);
      }
      assert.equal(await alive(device), 200);

      const steps = [
        [{}, 'active', 'user', 1, 'nothing changes, the session stays'],
        [{ status: 1, role: null }, 'active', 'user', 1, 'other kinds keep the values'],
        [{ status: 'locked' }, 'locked', 'user', 0, 'a lock ends the sessions'],
        [{ status: 'active' }, 'active', 'user', 0, 'an unlock'],
      ];
      for (const [json, status, role, sessions, what] of steps) {
        const before_ = await rev();
        const r = await patch(user.id, json);
        assert.equal(r.status, 200, `${what}: ${r.text}`);
        assert.deepEqual(r.json, { ok: true });
        const row = await userRow(user.id);
        assert.deepEqual([row.status, row.role, row.revision], [status, role, before_ + 1], what);
        assert.equal(await sessionCount(user.id), sessions, what);
        assertEvent(await lastEvent('user-update'), { user_id: admin.user.id, device_id: admin.session.device_id, action: 'user-update', status: 200, detail: user.id }, what);
      }
      assert.equal(await alive(device), 401, 'the locked session is gone');
      const unlocked = await svc.db.seedSession({ userId: user.id });
      assert.equal((await patch(user.id, { status: 'active' })).status, 200);
      assert.equal(await alive(unlocked), 200, 'an unlock alone ends no session');

      const again = await svc.db.seedSession({ userId: user.id });
      const oldPass = (await userRow(user.id)).pass;
      assert.equal((await patch(user.id, { password: 'a new password 9' })).status, 200);
      assert.notEqual((await userRow(user.id)).pass, oldPass);
      assert.equal(await alive(again), 401, 'a new password ends the sessions');
      const third = await svc.db.seedSession({ userId: user.id });
      assert.equal((await patch(user.id, { role: 'admin' })).status, 200);
      assert.equal(await alive(third), 401, 'a role change ends the sessions');
      assert.equal((await patch(user.id, { role: 'user' })).status, 200, 'two active admins: a demotion passes');

      const missing = randomUUID();
      for (const [method, p, json] of [
        ['PATCH', `/admin/api/users/${missing}`, {}],
        ['PATCH', `/admin/api/users/${user.id.toUpperCase()}`, {}],
        ['DELETE', `/admin/api/users/${missing}`, { confirm_name: 'x' }],
        ['POST', `/admin/api/users/${missing}/revoke`, undefined],
        ['POST', `/admin/api/users/${missing}/reset-vault`, { confirm_name: 'x' }],
      ]) {
        assertError(await admin.send(method, p, json), 500, INTERNAL, `${method} ${p}`);
      }
      assert.deepEqual((await admin.get(`/admin/api/users/${missing}/devices`)).json, { devices: [] });
      await svc.db.sql('DELETE FROM kr_users WHERE id=$1', [user.id]);
    });

    test('the administrator guards', async () => {
      assertError(await patch(admin.user.id, { status: 'locked' }), 400, NOT_SELF, 'own lock');
      assertError(await patch(admin.user.id, { role: 'user' }), 400, NOT_SELF, 'own demotion');
      const locked = await seedAdmin(svc, { name: 'lockedadm', status: 'locked' });
      assertError(await patch(locked.user.id, { password: 'another pass 1' }), 400, KEEP_ONE, 'a locked admin stays locked');
      assertError(await patch(locked.user.id, { role: 'user' }), 400, KEEP_ONE, 'demoting a locked admin');
      assert.equal((await patch(locked.user.id, { status: 'active' })).status, 200, 'unlocking passes');
      const second = await seedAdmin(svc, { name: 'secondadm' });
      await svc.db.sql('DELETE FROM kr_sessions WHERE user_id=$1', [locked.user.id]);
      assert.equal((await patch(admin.user.id, { role: 'user' }, second)).status, 200, 'another admin demotes root');
      assert.equal(await alive(admin.session), 401, 'root logged out');
      assert.equal((await patch(admin.user.id, { role: 'admin' }, second)).status, 200);
      admin = await seedAdmin(svc, { name: 'root2' });
      await svc.db.sql("DELETE FROM kr_users WHERE name IN ('lockedadm','secondadm','root')");
      assertError(await patch(admin.user.id, { status: 'active', role: 'admin', password: 'x' }), 400, '密码须为 8–128 位', 'policy before anything');
      const own = await patch(admin.user.id, { status: 'active', role: 'admin', password: 'a fresh root pw' });
      assert.equal(own.status, 200, own.text);
      assert.equal(await alive(admin.session), 401, 'the own new password ends the current session too');
      admin = await seedAdmin(svc, { name: 'root3' });
      await svc.db.sql('DELETE FROM kr_users WHERE name=$1', ['root2']);
    });

    test('two administrators demoting each other at once: exactly one wins', async () => {
      const a = await seedAdmin(svc, { name: 'racer_a' });
      const b = await seedAdmin(svc, { name: 'racer_b' });
      // Only these two are active administrators during the race.
      await svc.db.sql("UPDATE kr_users SET status='locked' WHERE id=$1", [admin.user.id]);
      try {
        for (let round = 0; round < 12; round += 1) {
          await svc.db.sql("UPDATE kr_users SET role='admin', status='active' WHERE id IN ($1,$2)", [a.user.id, b.user.id]);
          for (const who of [a, b]) {
            await svc.db.sql('DELETE FROM kr_sessions WHERE id=$1', [who.session.id]);
            await svc.db.sql(
              'INSERT INTO kr_sessions(id,user_id,device_id,device_name,client_kind,token_hash,created,last_seen,expires) VALUES($1,$2,$3,$4,$5,$6,$7,$7,$8)',
              [who.session.id, who.user.id, who.session.device_id, 'console', 'admin-web', who.session.token_hash, who.session.created, who.session.expires],
            );
          }
          const [ra, rb] = await Promise.all([patch(b.user.id, { role: 'user' }, a), patch(a.user.id, { role: 'user' }, b)]);
          const outcomes = [ra.status, rb.status].sort();
          assert.equal(outcomes[0], 200, `round ${round}: ${ra.text} ${rb.text}`);
          assert.notEqual(outcomes[1], 200, `round ${round}: both succeeded`);
          const loser = ra.status === 200 ? rb : ra;
          // The loser either saw the other change committed, or was no admin any more by then.
          assert.ok([400, 401, 403].includes(loser.status), `round ${round}: ${loser.status} ${loser.text}`);
          if (loser.status === 400) assert.deepEqual(loser.json, { error: KEEP_ONE });
          const admins = await svc.db.sql("SELECT id FROM kr_users WHERE role='admin' AND status='active' AND id IN ($1,$2)", [a.user.id, b.user.id]);
          assert.equal(admins.length, 1, `round ${round}: one administrator left`);
        }
      } finally {
        await svc.db.sql("UPDATE kr_users SET status='active' WHERE id=$1", [admin.user.id]);
        await svc.db.sql('DELETE FROM kr_users WHERE id IN ($1,$2)', [a.user.id, b.user.id]);
      }
    });

    test('deletion, revocation, vault reset and devices', async () => {
      const user = await svc.db.seedUser({ name: 'Dora', envelope: '{"k":1}', key_generation: 4 });
      const s1 = await svc.db.seedSession({ userId: user.id, deviceName: 'phone' });
      const s2 = await svc.db.seedSession({ userId: user.id, deviceName: 'laptop', lastSeen: Math.floor(Date.now() / 1000) - 60 });
      const now = Math.floor(Date.now() / 1000);
      const bundle = 'INSERT INTO kr_bundles(user_id,namespace,generation,body,byte_size,device_id,updated) VALUES($1,$2,1,$3,$4,$5,$6)';
      await svc.db.sql(bundle, [user.id, 'skins', '{}', 10, '', now]);
      await svc.db.sql(bundle, [user.id, 'lexicon', '{}', 20, '', now]);

      const devices = await admin.get(`/admin/api/users/${user.id}/devices`);
      assert.deepEqual(devices.json.devices.map((d) => d.device_name), ['phone', 'laptop']);
      assert.ok(!devices.text.includes('token_hash'));

      const path = `/admin/api/users/${user.id}`;
      assertError(await admin.send('DELETE', path, { confirm_name: 'dora' }), 400, '请完整输入要删除的用户名', 'letter case');
      assertError(await admin.send('DELETE', path, { confirm_name: 'Dora ' }), 400, '请完整输入要删除的用户名', 'trailing space');
      assertError(await admin.send('DELETE', path), 400, '请完整输入要删除的用户名', 'empty body');
      assertError(await admin.send('DELETE', `/admin/api/users/${admin.user.id}`, { confirm_name: admin.user.name }), 400, '管理员须先降级为普通用户，再执行删除', 'an administrator');
      assertError(await admin.send('POST', `${path}/reset-vault`, { confirm_name: 'dora' }), 400, '请完整输入要重置保险箱密钥的用户名', 'reset confirm');
      assert.equal((await userRow(user.id)).revision, 0, 'refusals change nothing');

      const rev = await admin.send('POST', `${path}/revoke`, { ignored: true });
      assert.deepEqual([rev.status, rev.json], [200, { ok: true }]);
      assert.equal(await sessionCount(user.id), 0);
      assert.equal((await userRow(user.id)).revision, 1);
      assertEvent(await lastEvent('revoke-sessions'), { user_id: admin.user.id, device_id: admin.session.device_id, action: 'revoke-sessions', status: 200, detail: user.id }, 'revoke');
      assert.equal(await alive(s1), 401);
      assert.equal(await alive(s2), 401);

      const s3 = await svc.db.seedSession({ userId: user.id });
      const reset = await admin.send('POST', `${path}/reset-vault`, { confirm_name: 'Dora' });
      assert.equal(reset.status, 200, reset.text);
      assert.equal(reset.text, '{"ok":true,"removed_bundles":2}');
      const row = await userRow(user.id);
      assert.deepEqual([row.envelope, row.key_generation, row.revision], ['', 0, 2]);
      assert.equal(await alive(s3), 401, 'devices log in again');
      assertEvent(await lastEvent('vault-reset'), { user_id: admin.user.id, device_id: admin.session.device_id, action: 'vault-reset', status: 200, detail: user.id }, 'vault-reset');
      const s4 = await svc.db.seedSession({ userId: user.id });
      const key = await svc.call('GET', '/api/v1/sync/key-envelope', { token: s4.token });
      assert.deepEqual([key.status, key.json.error], [404, '尚未建立同步密钥'], 'no sync key');

      await svc.db.sql(bundle, [user.id, 'skins', '{}', 10, '', now]);
      const del = await admin.send('DELETE', path, { confirm_name: 'Dora' });
      assert.deepEqual([del.status, del.json], [200, { ok: true }]);
      assert.equal(await userRow(user.id), undefined);
      assert.equal(await sessionCount(user.id), 0);
      assert.equal((await svc.db.sql('SELECT * FROM kr_bundles WHERE user_id=$1', [user.id])).length, 0);
      assertEvent(await lastEvent('user-delete'), { user_id: admin.user.id, device_id: admin.session.device_id, action: 'user-delete', status: 200, detail: user.id }, 'user-delete');
      assert.ok((await svc.db.sql('SELECT id FROM kr_events WHERE detail=$1', [user.id])).length >= 3, 'events stay');
    });

    test('with every login permit taken, creation and a password update answer 503', async () => {
      const user = await svc.db.seedUser({ name: 'permits' });
      // Logins hold their permit while they hash (a body that never comes holds none): four
      // logins against a stored hash at the highest accepted cost, each sent again as soon as it
      // is answered, so that the permits are free only for the moment between two of them.
      const slow = await svc.db.seedUser({ name: 'slow_hash', pass: `$argon2id$v=19$m=77824,t=8,p=1$c2FsdHNhbHRzYWx0c2FsdA$${'A'.repeat(43)}` });
      // The slow logins come, in turn, from twelve addresses that logged in lately, so that the
      // limiter never refuses them.
      assert.equal((await admin.send('POST', '/admin/api/users', { name: 'prover', password: PASSWORD })).status, 200);
      const proven = [];
      for (let i = 0; i < 12; i += 1) {
        const from = nextAddress();
        assert.equal((await svc.post('/api/v1/auth/login', { identifier: 'prover', password: PASSWORD }, { from })).status, 200);
        proven.push(from);
      }
      let turn = 0;
      const pending = [];
      let settling = false;
      const login = () =>
        svc.post('/api/v1/auth/login', { identifier: 'slow_hash', password: 'not the password' }, { from: proven[turn++ % proven.length] }).then((r) => {
          if (!settling) pending.push(login());
          return r;
        });
      for (let i = 0; i < 4; i += 1) pending.push(login());
      try {
        const busy = await eventually(async () => {
          const r = await admin.send('POST', '/admin/api/users', {});
          return r.status === 503 ? r : null;
        }, { what: 'all four permits taken' });
        assert.deepEqual(busy.json, { error: '密码服务忙' });
        // A probe that falls between two logins is served: the refusal is judged on the one
        // that is not.
        const refused = await eventually(async () => {
          const revision = (await userRow(user.id)).revision;
          const r = await patch(user.id, { password: 'a new password 9' });
          return r.status === 503 ? { r, revision } : null;
        }, { what: 'a password update turned away' });
        assertError(refused.r, 503, '密码服务忙', 'update with a password');
        assert.equal((await userRow(user.id)).revision, refused.revision, 'refused before any database access');
        assert.equal((await patch(user.id, { status: 'active' })).status, 200, 'an update without a password needs no permit');
      } finally {
        // No login is sent again from here on, so the list is complete.
        settling = true;
        await Promise.allSettled(pending);
      }
      await eventually(async () => (await patch(user.id, { password: 'a new password 9' })).status === 200, { what: 'permits back' });
      await svc.db.sql('DELETE FROM kr_users WHERE id IN ($1,$2)', [user.id, slow.id]);
    });

    test('routing below the users prefix', async () => {
      const user = await svc.db.seedUser({ name: 'routed' });
      const id = user.id;
      const cases = [
        ['POST', `/admin/api/users/${id}`, 404, UNKNOWN],
        ['GET', `/admin/api/users/${id}`, 404, UNKNOWN],
        ['PATCH', `/admin/api/users/${id}/revoke`, 404, UNKNOWN],
        ['GET', `/admin/api/users/${id}/devices/`, 200, null],
        ['PUT', `/admin/api/users/${id}`, 404, UNKNOWN],
        ['POST', '/admin/api/users/not-a-uuid/revoke', 400, '账号 ID 错误'],
        ['GET', '/admin/api/users/not-a-uuid', 400, '账号 ID 错误'],
        ['GET', `/admin/api/users//devices`, 400, '账号 ID 错误'],
        ['POST', `/admin/api/users/${id}/revoke/x`, 200, null],
        ['POST', `/admin/api/users/{${id}}/revoke`, 500, INTERNAL],
      ];
      for (const [method, p, status, message] of cases) {
        const r = await admin.send(method, p);
        if (message) assertError(r, status, message, `${method} ${p}`);
        else assert.equal(r.status, status, `${method} ${p}: ${r.text}`);
      }
      const gate = await svc.call('PATCH', `/admin/api/users/${id}`, { token: admin.session.token, json: {} });
      assertError(gate, 403, '管理请求缺少同源校验标记', 'no admin header');
      const plain = await svc.db.seedSession({ userId: id });
      assertError(await svc.call('GET', '/admin/api/users', { token: plain.token }), 403, '需要管理员权限', 'not an admin');
      assertError(await svc.call('GET', '/admin/api/users'), 401, EXPIRED, 'no session');
      await svc.db.sql('DELETE FROM kr_users WHERE id=$1', [id]);
    });
  });
}
