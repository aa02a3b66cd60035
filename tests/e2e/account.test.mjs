// The own account on each engine: the account view with its quota, the password change that
// logs out the other devices, and the device list and removal.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { assertError, nextAddress } from './lib/api_client.mjs';
import { pgSkipReason } from './lib/db.mjs';
import { startService } from './lib/harness.mjs';

const EXPIRED = '登录已失效，请重新登录';
const PASSWORD = 'correct horse 1';
const NEW_PASSWORD = 'battery staple 2';

for (const engine of ['sqlite', 'postgres']) {
  describe(`account and devices on ${engine}`, { skip: engine === 'postgres' ? pgSkipReason() ?? false : false }, () => {
    let svc;
    before(async () => {
      svc = await startService(engine, { registration: true, quota_mb: 10240 });
    });
    after(async () => {
      await svc?.stop();
    });

    test('the account view shows the user, the device, the quota and the bytes in use', async () => {
      const now = Math.floor(Date.now() / 1000);
      const user = await svc.db.seedUser({ name: 'Anna', created: 1700000000, key_generation: 3 });
      const stranger = await svc.db.seedUser({ name: 'stranger' });
      const session = await svc.db.seedSession({ userId: user.id });
      const view = async () => {
        const r = await svc.call('GET', '/api/v1/account', { token: session.token });
        assert.equal(r.status, 200, r.text);
        return r;
      };
      const first = await view();
      assert.equal(
        first.text,
        `{"device_id":"${session.device_id}","storage":{"quota_bytes":10737418240,"used_bytes":0},"sync_key_generation":3,` +
          `"user":{"created":1700000000,"email":null,"email_verified":false,"id":"${user.id}","name":"Anna","role":"user","scheme":"86","status":"active"}}`,
      );
      const bundle = 'INSERT INTO kr_bundles(user_id,namespace,generation,body,byte_size,device_id,updated) VALUES($1,$2,1,$3,$4,$5,$6)';
      await svc.db.sql(bundle, [user.id, 'skins', '{}', 100, session.device_id, now]);
      await svc.db.sql(bundle, [user.id, 'config', '{}', 23, session.device_id, now]);
      await svc.db.sql(bundle, [stranger.id, 'skins', '{}', 5000, '', now]);
      await svc.db.sql("UPDATE kr_users SET email='anna@example.org' WHERE id=$1", [user.id]);
      const second = (await view()).json;
      assert.deepEqual(second.storage, { quota_bytes: 10737418240, used_bytes: 123 });
      assert.equal(second.user.email, 'anna@example.org');
    });

    test('a password change keeps only the session that made it', async () => {
      const from = nextAddress();
      const reg = await svc.call('POST', '/api/v1/auth/register', { json: { name: 'paula', password: PASSWORD }, from });
      assert.equal(reg.status, 200, reg.text);
      const login = (password) => svc.call('POST', '/api/v1/auth/login', { json: { identifier: 'paula', password }, from });
      const a = reg.json.session_token;
      const b = (await login(PASSWORD)).json.session_token;
      const c = (await login(PASSWORD)).json.session_token;
      const change = (json, token = a) => svc.call('POST', '/api/v1/account/password', { json, token });
      const stored = async () => (await svc.db.sql('SELECT pass, revision FROM kr_users WHERE id=$1', [reg.json.user.id]))[0];
      const before_ = await stored();

      const refusals = [
        [{ current_password: 'wrong password!', new_password: NEW_PASSWORD }, 401, EXPIRED, 'wrong current password'],
        [{ new_password: NEW_PASSWORD }, 401, EXPIRED, 'missing current password'],
        [{ current_password: PASSWORD, new_password: 'short12' }, 400, '密码须为 8–128 位', 'new password outside the policy'],
      ];
      for (const [json, status, message, what] of refusals) assertError(await change(json), status, message, what);
      assertError(await change(undefined, undefined), 401, EXPIRED, 'no session');
      assert.deepEqual(await stored(), before_, 'refusals change nothing');
      assert.equal((await svc.call('GET', '/api/v1/account', { token: b })).status, 200, 'other devices still in');

      const ok = await change({ current_password: PASSWORD, new_password: NEW_PASSWORD });
      assert.equal(ok.status, 200, ok.text);
      assert.deepEqual(ok.json, { ok: true });
      const after_ = await stored();
      assert.notEqual(after_.pass, before_.pass);
      assert.equal(after_.revision, before_.revision + 1);
      for (const [token, status, what] of [[a, 200, 'the changing device'], [b, 401, 'device b'], [c, 401, 'device c']]) {
        assert.equal((await svc.call('GET', '/api/v1/account', { token })).status, status, what);
      }
      assertError(await login(PASSWORD), 401, EXPIRED, 'old password');
      assert.equal((await login(NEW_PASSWORD)).status, 200, 'new password');
      // No audit event for a password change.
      const events = await svc.db.sql('SELECT action FROM kr_events WHERE user_id=$1 ORDER BY action', [reg.json.user.id]);
      assert.deepEqual(events.map((e) => e.action), ['login', 'login', 'login', 'login', 'user-create']);
    });

    test('the device list shows live sessions, newest first, and removal ends only own sessions', async () => {
      const now = Math.floor(Date.now() / 1000);
      const user = await svc.db.seedUser({ name: 'devon' });
      const other = await svc.db.seedUser({ name: 'olga' });
      const current = await svc.db.seedSession({ userId: user.id, deviceName: 'Desk', clientKind: 'desktop', lastSeen: now });
      const older = await svc.db.seedSession({ userId: user.id, deviceName: 'Old phone', lastSeen: now - 100 });
      const newer = await svc.db.seedSession({ userId: user.id, deviceName: 'Tablet', lastSeen: now - 50 });
      await svc.db.seedSession({ userId: user.id, deviceName: 'Gone', lastSeen: now + 5, expires: now });
      const foreign = await svc.db.seedSession({ userId: other.id });

      const list = await svc.call('GET', '/api/v1/account/devices', { token: current.token });
      assert.equal(list.status, 200, list.text);
      assert.deepEqual(Object.keys(list.json), ['devices']);
      assert.deepEqual(list.json.devices.map((d) => d.device_name), ['Desk', 'Tablet', 'Old phone']);
      const { token, token_hash: _hash, ...expected } = current;
      assert.deepEqual(list.json.devices[0], expected);
      assert.deepEqual(Object.keys(list.json.devices[0]), ['client_kind', 'created', 'device_id', 'device_name', 'expires', 'id', 'last_seen', 'user_id']);
      assert.ok(!list.text.includes('token'), 'no token or token hash shown');

      const remaining = async () => (await svc.db.sql('SELECT id FROM kr_sessions WHERE user_id IN ($1,$2)', [user.id, other.id])).map((r) => r.id).sort();
      const all = await remaining();
      const cases = [
        [`/api/v1/account/devices/${foreign.id}`, [], "another user's session stays"],
        ['/api/v1/account/devices/', [], 'nothing after the slash deletes nothing'],
        [`/api/v1/account/devices/${older.id}/x`, [], 'further path segments are part of the id'],
        [`/api/v1/account/devices/${older.id.toUpperCase()}`, [], 'the id is taken as it stands'],
        [`/api/v1/account/devices/${older.id}`, [older.id], 'an own session ends'],
      ];
      const gone = [];
      for (const [path, removed, what] of cases) {
        const r = await svc.call('DELETE', path, { token: current.token });
        assert.equal(r.status, 200, `${what}: ${r.text}`);
        assert.deepEqual(r.json, { ok: true }, what);
        gone.push(...removed);
        assert.deepEqual(await remaining(), all.filter((id) => !gone.includes(id)), what);
      }
      assertError(await svc.call('GET', '/api/v1/account', { token: older.token }), 401, EXPIRED, 'removed device');
      assertError(await svc.call('DELETE', '/api/v1/account/devices', { token: current.token }), 404, '接口不存在', 'no trailing slash');

      // Removing the own session logs this device out.
      assert.equal((await svc.call('DELETE', `/api/v1/account/devices/${current.id}`, { token: current.token })).status, 200);
      assertError(await svc.call('GET', '/api/v1/account/devices', { token: current.token }), 401, EXPIRED, 'own session removed');
      assert.equal((await svc.call('GET', '/api/v1/account', { token: newer.token })).status, 200);
    });
  });
}
