// The admin status view, the run-time settings change with its restart detection, the restart
// request, the admin route table's unknown paths and the audit event list, on both engines.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { seedAdmin } from './lib/admin_client.mjs';
import { assertError, assertEvent } from './lib/api_client.mjs';
import { pgSkipReason } from './lib/db.mjs';
import { chattr, startService, writtenSettings } from './lib/harness.mjs';

const SETTINGS_TEXT = '服务设置格式错误或过长';
const RANGE = '备份、记录保留或配额超出允许范围';
const RESTART = 'Linux 请在服务器执行 systemctl restart korvel-sync';
const UNKNOWN = '管理接口不存在';

// JSON text in which BigInt values stand as plain integers.
function jsonText(value) {
  return JSON.stringify(value, (_, v) => (typeof v === 'bigint' ? `@${v}@` : v)).replace(/"@(-?\d+)@"/g, '$1');
}

for (const engine of ['sqlite', 'postgres']) {
  describe(`admin status and settings on ${engine}`, { skip: engine === 'postgres' ? pgSkipReason() ?? false : false }, () => {
    let svc;
    let admin;
    const configFile = () => readFile(path.join(svc.dataDir, 'config.json'), 'utf8');
    const settings = async () => JSON.parse(await configFile());
    const put = (json, options) => admin.send('PUT', '/admin/api/settings', json, options);
    const events = async (action) =>
      svc.db.sql('SELECT * FROM kr_events WHERE action=$1 ORDER BY at, id', [action]);

    before(async () => {
      svc = await startService(engine);
      admin = await seedAdmin(svc, { name: 'root' });
    });
    after(async () => {
      await svc?.stop();
    });

    test('the status view of a fresh instance', async () => {
      const r = await admin.get('/admin/api/status');
      assert.equal(r.status, 200, r.text);
      assert.equal(r.headers['content-type'], 'application/json');
      const view = r.json;
      assert.deepEqual(Object.keys(view), ['backup', 'bundles', 'bytes', 'config', 'uptime_seconds', 'user', 'users', 'version']);
      assert.ok(Number.isInteger(view.uptime_seconds) && view.uptime_seconds >= 0);
      const config = {
        audit_days: 90, backup_days: 60, backup_enabled: true, backup_hours: 12, backup_max_mb: 2048, database: engine,
        listen: `127.0.0.1:${svc.port}`, public_url: `http://127.0.0.1:${svc.port}`, quota_mb: 75, registration: false, tls_configured: false,
      };
      // Scheduled backups are on and none exists, so the first maintenance pass has started one.
      assert.ok(view.backup.running === true || view.backup.success === true, JSON.stringify(view.backup));
      assert.deepEqual({ ...view, uptime_seconds: 0 }, {
        backup: view.backup,
        bundles: 0,
        bytes: 0,
        config,
        uptime_seconds: 0,
        user: { created: admin.user.created, email: null, email_verified: false, id: admin.user.id, name: 'root', role: 'admin', scheme: '86', status: 'active' },
        users: 1,
        version: '0.1.0',
      });
      assert.deepEqual(Object.keys(view.config), Object.keys(config), 'config members in byte order');
      assert.ok(!r.text.includes('database_url') && !r.text.includes('tls_cert'), 'no database URL or TLS paths');

      const other = await svc.db.seedUser();
      const now = Math.floor(Date.now() / 1000);
      const bundle = 'INSERT INTO kr_bundles(user_id,namespace,generation,body,byte_size,device_id,updated) VALUES($1,$2,1,$3,$4,$5,$6)';
      await svc.db.sql(bundle, [other.id, 'skins', '{}', 100, '', now]);
      await svc.db.sql(bundle, [other.id, 'config', '{}', 23, '', now]);
      const counted = (await admin.get('/admin/api/status')).json;
      assert.deepEqual([counted.users, counted.bundles, counted.bytes], [2, 2, 123]);
      await svc.db.sql('DELETE FROM kr_users WHERE id=$1', [other.id]);
    });

    test('members of the wrong kind are left out, refused texts and ranges save nothing', async () => {
      assert.equal((await put({})).status, 200);
      const saved = await configFile();
      assert.deepEqual(JSON.parse(saved), writtenSettings({
        listen: `127.0.0.1:${svc.port}`, public_url: `http://127.0.0.1:${svc.port}`, database: engine, database_url: svc.db.url ?? '',
      }), 'saved again in the file form');
      // Raw texts: JSON.stringify would write 12.0 as 12 and 1e2 as 100.
      const unchanged = [
        ['{"backup_hours":"24"}', 'a number as a string'],
        ['{"backup_hours":24.0}', 'a number with a fraction'],
        ['{"quota_mb":1e2}', 'a number with an exponent'],
        ['{"audit_days":-0}', 'minus zero'],
        ['{"backup_days":-5}', 'a negative unsigned setting'],
        ['{"audit_days":9223372036854775808}', 'past the signed range'],
        ['{"backup_max_mb":18446744073709551616}', 'past 64 bits'],
        ['{"registration":"true","backup_enabled":0}', 'booleans of another kind'],
        ['{"database":"postgres","database_url":"postgres://x","tls_cert":"/a","tls_key":"/b"}', 'storage and TLS members'],
        ['[1,2]', 'a body that is not an object'],
        ['"listen"', 'a string body'],
        [undefined, 'an empty body'],
      ];
      for (const [body, what] of unchanged) {
        const r = await admin.send('PUT', '/admin/api/settings', undefined, { body });
        assert.equal(r.status, 200, `${what}: ${r.text}`);
        assert.equal(r.text, '{"ok":true,"restart_required":false,"restart_scheduled":false}', what);
        assert.equal(await configFile(), saved, what);
      }

      const refused = [
        [{ backup_hours: 0 }, RANGE],
        [{ backup_hours: 169 }, RANGE],
        [{ audit_days: -5 }, RANGE],
        [{ backup_hours: 18446744073709551615n }, RANGE],
        [{ listen: '' }, SETTINGS_TEXT],
        [{ listen: '   ' }, SETTINGS_TEXT],
        [{ listen: `127.0.0.1:${'9'.repeat(119)}` }, SETTINGS_TEXT],
        [{ listen: '127.0.0.1:90\u008500' }, SETTINGS_TEXT],
        [{ listen: '127.0.0.1:90\u007f00' }, SETTINGS_TEXT],
        [{ public_url: 'http://h\u0007/' }, SETTINGS_TEXT],
        [{ public_url: `http://${'a'.repeat(2042)}` }, SETTINGS_TEXT],
        [{ listen: '', registration: true }, SETTINGS_TEXT],
        [{ registration: true, listen: 'localhost:80' }, '监听地址须为 IP:端口'],
        [{ public_url: 'http://127.0.0.1:8787/path' }, '服务地址应为 https://域名 或 http://局域网IP:端口，不含路径'],
      ];
      for (const [json, message] of refused) {
        assertError(await admin.send('PUT', '/admin/api/settings', undefined, { body: jsonText(json) }), 400, message, jsonText(json));
        assert.equal(await configFile(), saved, `${jsonText(json)} saves nothing`);
      }
      const big = await admin.send('PUT', '/admin/api/settings', undefined, { body: `{"x":"${'a'.repeat(16400)}"}` });
      assertError(big, 413, '请求超过大小限制', 'body over the limit');
      assertError(await admin.send('PUT', '/admin/api/settings', undefined, { body: '{"registration":' }), 400, 'JSON 格式错误', 'not JSON');
      assert.equal((await admin.get('/api/v1/server')).json.registration, false, 'the live settings kept too');
      // A public_url of exactly 2048 bytes passes the length check; the URL rules decide.
      const long = `http://${'a'.repeat(2040)}/`;
      assert.equal(long.length, 2048);
      const accepted = await put({ public_url: long });
      assert.equal(accepted.status, 200, accepted.text);
      assert.equal((await put({ public_url: `http://127.0.0.1:${svc.port}` })).status, 200);
    });

    test('a change applies at once; a new address or URL asks for a restart', async () => {
      const before_ = (await events('settings-update')).length;
      const open = await put({ registration: true, backup_hours: 24, audit_days: 30, quota_mb: 10240, backup_enabled: false });
      assert.equal(open.text, '{"ok":true,"restart_required":false,"restart_scheduled":false}');
      assert.equal((await admin.get('/api/v1/server')).json.registration, true, 'registration open without a restart');
      const live = (await admin.get('/admin/api/status')).json.config;
      assert.deepEqual([live.registration, live.backup_hours, live.audit_days, live.quota_mb, live.backup_enabled], [true, 24, 30, 10240, false]);

      const moved = await put({ listen: '  127.0.0.1:9000  ' });
      assert.deepEqual(moved.json, { ok: true, restart_required: true, restart_scheduled: false });
      assert.equal((await settings()).listen, '127.0.0.1:9000', 'stored without the spaces');
      assert.equal((await put({ listen: '127.0.0.1:9000' })).json.restart_required, false, 'compared with the live record');
      assert.equal((await put({ restart: true })).json.restart_required, false, 'restart alone: nothing required');
      assertError(await put({ listen: '127.0.0.1:9001', restart: true }), 409, RESTART, 'restart asked and required');
      assert.equal((await admin.get('/admin/api/status')).json.config.listen, '127.0.0.1:9001', 'saved and live');
      assertError(await put({ public_url: `http://127.0.0.1:${svc.port}/`, listen: `127.0.0.1:${svc.port}`, restart: true }), 409, RESTART, 'a new public_url');

      assert.deepEqual(await settings(), writtenSettings({
        listen: `127.0.0.1:${svc.port}`, public_url: `http://127.0.0.1:${svc.port}/`, database: engine, database_url: svc.db.url ?? '',
        registration: true, backup_enabled: false, backup_hours: 24, audit_days: 30, quota_mb: 10240,
      }));
      const recorded = await events('settings-update');
      assert.equal(recorded.length, before_ + 6, 'one event per saved change, the restart answers included');
      assertEvent(recorded.at(-1), { user_id: admin.user.id, device_id: admin.session.device_id, action: 'settings-update', status: 200 }, 'event');
    });

    test('a settings file that cannot be written: 500 and nothing changes', async (t) => {
      const saved = await configFile();
      if (!chattr('+i', svc.dataDir)) {
        t.skip('chattr +i needs root');
        return;
      }
      try {
        assertError(await put({ quota_mb: 5 }), 500, '服务内部错误，请查看服务日志', 'read-only data directory');
      } finally {
        chattr('-i', svc.dataDir);
      }
      assert.equal(await configFile(), saved);
      assert.notEqual((await admin.get('/admin/api/status')).json.config.quota_mb, 5, 'the live record kept');
    });

    test('the restart request and unknown admin paths', async () => {
      for (const json of [undefined, { restart: false }, { anything: 1 }]) {
        assertError(await admin.send('POST', '/admin/api/service/restart', json), 409, RESTART, `restart ${JSON.stringify(json)}`);
      }
      assert.equal((await events('service-restart')).length, 0, 'no restart event');
      const unknown = [
        ['GET', '/admin/api/settings'],
        ['PUT', '/admin/api/status'],
        ['GET', '/admin/api/status/'],
        ['GET', '/admin/api/service/restart'],
        ['POST', '/admin/api/nowhere'],
        ['DELETE', '/admin/api/users'],
        ['GET', '/admin/api/events/'],
        ['GET', '/admin/api/tls'],
      ];
      for (const [method, p] of unknown) assertError(await admin.send(method, p), 404, UNKNOWN, `${method} ${p}`);
      assert.equal((await admin.send('HEAD', '/admin/api/status')).status, 404, 'HEAD of a known path');
      assertError(await admin.get('/admin/api/users/'), 400, '账号 ID 错误', 'the users prefix itself');
      assertError(await admin.get('/admin/api'), 404, '接口不存在', 'outside the admin prefix');
    });

    test('the event list: order, names, filter, offset and page size', async () => {
      await svc.db.sql('DELETE FROM kr_events');
      const user = await svc.db.seedUser({ name: 'eve' });
      const gone = await svc.db.seedUser({ name: 'gone' });
      const device = await svc.db.seedSession({ userId: user.id, deviceName: 'Eve phone' });
      const insert = (e) => svc.db.sql(
        'INSERT INTO kr_events(id,at,user_id,device_id,action,namespace,status,generation,bytes,detail,source_ip) VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)',
        [e.id, e.at, e.user_id, e.device_id, e.action, e.namespace ?? '', e.status ?? 200, e.generation ?? 0, e.bytes ?? 0, e.detail ?? '', e.source_ip ?? ''],
      );
      const at = 1_700_000_000;
      const low = `00000000-0000-4000-8000-${'0'.repeat(12)}`;
      const high = `ffffffff-0000-4000-8000-${'0'.repeat(12)}`;
      await insert({ id: low, at, user_id: user.id, device_id: device.device_id, action: 'upload', namespace: 'skins', generation: 3, bytes: 9, source_ip: '127.0.0.1' });
      await insert({ id: high, at, user_id: user.id, device_id: 'another-device', action: 'download', namespace: 'skins' });
      await insert({ id: randomUUID(), at: at + 5, user_id: gone.id, device_id: '', action: 'login' });
      await insert({ id: randomUUID(), at: at - 5, user_id: '', device_id: '', action: 'login', status: 401, detail: '登录失败' });
      await svc.db.sql('DELETE FROM kr_users WHERE id=$1', [gone.id]);

      const list = await admin.get('/admin/api/events');
      assert.equal(list.status, 200, list.text);
      assert.deepEqual(Object.keys(list.json), ['events', 'offset']);
      assert.deepEqual(list.json.events.map((e) => [e.action, e.user_name, e.device_name]), [
        ['login', '', ''],
        ['download', 'eve', ''],
        ['upload', 'eve', 'Eve phone'],
        ['login', '', ''],
      ]);
      const upload = list.json.events[2];
      assert.deepEqual(Object.keys(upload), ['action', 'at', 'bytes', 'detail', 'device_id', 'device_name', 'generation', 'id', 'namespace', 'source_ip', 'status', 'user_id', 'user_name']);
      assert.deepEqual(upload, {
        action: 'upload', at, bytes: 9, detail: '', device_id: device.device_id, device_name: 'Eve phone', generation: 3, id: low,
        namespace: 'skins', source_ip: '127.0.0.1', status: 200, user_id: user.id, user_name: 'eve',
      });
      assert.equal(list.json.events[3].detail, '登录失败');

      const byUser = await admin.get(`/admin/api/events?user_id=${gone.id}`);
      assert.deepEqual(byUser.json.events.map((e) => [e.user_id, e.user_name]), [[gone.id, '']], 'a deleted user keeps its events');
      assert.deepEqual((await admin.get('/admin/api/events?user_id=nobody')).json, { events: [], offset: 0 });

      const offsets = [['25', 25], ['-3', 0], ['2000000', 1000000], ['%2B7', 7], ['+7', 0], ['7x', 0], ['', 0], ['12345678901234567890', 0], ['-9223372036854775808', 0], ['1&offset=2', 2]];
      for (const [text, used] of offsets) {
        const r = await admin.get(`/admin/api/events?offset=${text}`);
        assert.equal(r.json.offset, used, `offset ${text}`);
      }
      assert.equal((await admin.get('/admin/api/events?offset=3')).json.events.length, 1);

      const page = [];
      for (let i = 0; i < 101; i += 1) page.push(`('${randomUUID()}',${at + 100 + i},'${user.id}','','upload','skins',200,0,0,'','')`);
      await svc.db.sql(`INSERT INTO kr_events(id,at,user_id,device_id,action,namespace,status,generation,bytes,detail,source_ip) VALUES ${page.join(',')}`);
      const first = (await admin.get(`/admin/api/events?user_id=${user.id}`)).json.events;
      const second = (await admin.get(`/admin/api/events?user_id=${user.id}&offset=100`)).json.events;
      assert.equal(first.length, 100);
      assert.equal(first[0].at, at + 200, 'newest first');
      assert.deepEqual(second.map((e) => e.at), [at + 100, at, at], 'the rest on the next page');
    });
  });
}
