// The sync key envelope and the encrypted bundles, on SQLite and PostgreSQL: generations and
// conflicts, the order in which uploads are refused, namespace limits, quota, and the audit
// events every bundle request leaves.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import { assertEvent, call } from './lib/api_client.mjs';
import { pgSkipReason } from './lib/db.mjs';
import { startService } from './lib/harness.mjs';

const MiB = 1024 * 1024;
const LIMITS = {
  skins: { ciphertext: 20 * MiB, body: 27_994_796 },
  config: { ciphertext: 1 * MiB, body: 1_430_872 },
  lexicon: { ciphertext: 50 * MiB, body: 69_937_836 },
};
const CONFLICT = '云端版本已变化，请重新下载合并';
const NO_IF_MATCH = '缺少有效 If-Match generation';

function b64(bytes) {
  return Buffer.from(bytes).toString('base64');
}

// A valid upload envelope around `size` random bytes.
function bundle(size, extra = {}) {
  const ciphertext = randomBytes(size);
  return {
    ciphertext,
    body: {
      format_version: 1,
      nonce: b64(randomBytes(12)),
      ciphertext: b64(ciphertext),
      sha256: createHash('sha256').update(ciphertext).digest('hex'),
      ...extra,
    },
  };
}

function keyEnvelope(extra = {}) {
  return {
    nonce: b64(randomBytes(12)),
    wrapped_key: b64(randomBytes(48)),
    kdf: { salt: b64(randomBytes(16)), name: 'argon2id', memory: 19456, iterations: 2 },
    ...extra,
  };
}

// JSON with the keys of every object in byte order, as the server writes free-form objects.
function sortedJson(value) {
  if (Array.isArray(value)) return `[${value.map(sortedJson).join(',')}]`;
  if (value && typeof value === 'object') {
    const keys = Object.keys(value).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    return `{${keys.map((k) => `${JSON.stringify(k)}:${sortedJson(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

function rfc3339(unix) {
  return `${new Date(unix * 1000).toISOString().slice(0, 19)}+00:00`;
}

const engines = [
  { engine: 'sqlite', skip: false },
  { engine: 'postgres', skip: pgSkipReason() ?? false },
];

for (const { engine, skip } of engines) {
  describe(`sync on ${engine}`, { skip }, () => {
    let svc;
    let db;
    let port;
    const quotaMb = 2;

    before(async () => {
      svc = await startService(engine, { quota_mb: quotaMb });
      ({ db, port } = svc);
    });
    after(async () => {
      await svc?.stop();
    });

    // A user with one device; `keyGeneration` other than 0 stands for an existing sync key.
    async function newDevice({ keyGeneration = 0 } = {}) {
      const user = await db.seedUser({ key_generation: keyGeneration, envelope: keyGeneration ? '{}' : '' });
      const session = await db.seedSession({ userId: user.id });
      return { user, session, token: session.token };
    }
    async function userRow(id) {
      return (await db.sql('SELECT revision, key_generation, envelope FROM kr_users WHERE id=$1', [id]))[0];
    }
    async function events(userId) {
      const rows = await db.sql('SELECT * FROM kr_events WHERE user_id=$1 ORDER BY at, id', [userId]);
      return rows.map((r) => ({ ...r, at: Number(r.at), status: Number(r.status), generation: Number(r.generation), bytes: Number(r.bytes) }));
    }
    // The one event that is not in `seen` (a set of event ids), with every column checked;
    // returns the ids now stored.
    async function checkEvent(device, seen, expected) {
      const all = await events(device.user.id);
      const fresh = all.filter((e) => !seen.has(e.id));
      assert.equal(fresh.length, 1, `one new event, got ${JSON.stringify(fresh)}`);
      assertEvent(fresh[0], { user_id: device.user.id, device_id: device.session.device_id, status: 200, ...expected }, expected.action);
      return new Set(all.map((x) => x.id));
    }
    async function eventIds(userId) {
      return new Set((await events(userId)).map((e) => e.id));
    }
    const put = (device, path, body, ifMatch, opts = {}) =>
      call(port, 'PUT', path, {
        token: device.token,
        headers: ifMatch === undefined ? {} : { 'if-match': ifMatch },
        body: typeof body === 'string' ? body : JSON.stringify(body),
        ...opts,
      });

    test('the sync key envelope: generations, conflicts and refusals that leave no trace', async () => {
      const d = await newDevice();
      const path = '/api/v1/sync/key-envelope';

      const none = await call(port, 'GET', path, { token: d.token });
      assert.equal(none.status, 404);
      assert.equal(none.text, '{"error":"尚未建立同步密钥","generation":0}');

      const first = keyEnvelope({ comment: 'dropped' });
      const stored = await put(d, path, first, '0');
      assert.equal(stored.status, 200, stored.text);
      assert.equal(stored.text, '{"generation":1,"ok":true}');
      assert.equal(stored.headers.etag, '"1"');
      assert.equal(stored.headers['x-sync-generation'], '1');
      assert.equal(stored.headers['content-type'], 'application/json');
      let seen = await checkEvent(d, new Set(), { action: 'key-update', generation: 1 });

      const { comment, ...kept } = first;
      assert.equal((await userRow(d.user.id)).envelope, sortedJson(kept));
      const fetched = await call(port, 'GET', path, { token: d.token });
      assert.equal(fetched.status, 200);
      assert.equal(fetched.text, sortedJson({ ...kept, generation: 1 }));
      assert.equal(fetched.headers.etag, '"1"');
      assert.equal(fetched.headers['x-sync-generation'], '1');

      // Every refusal leaves revision, envelope, generation and the trail as they were.
      const before = await userRow(d.user.id);
      const padded = (n) => {
        const text = JSON.stringify({ ...keyEnvelope(), pad: '' });
        return text.replace('"pad":""', `"pad":"${'x'.repeat(n - text.length)}"`);
      };
      const refusals = [
        { name: 'stale If-Match', ifMatch: '0', body: keyEnvelope(), status: 409, text: `{"error":"${CONFLICT}","generation":1}` },
        { name: 'no If-Match, invalid body', ifMatch: undefined, body: '{', status: 428, text: `{"error":"${NO_IF_MATCH}"}` },
        { name: 'If-Match out of range', ifMatch: '9007199254740991', body: keyEnvelope(), status: 428, text: `{"error":"${NO_IF_MATCH}"}` },
        { name: 'body of 16,385 bytes', ifMatch: '1', body: padded(16_385), status: 413, text: '{"error":"请求超过大小限制"}' },
        { name: 'not JSON', ifMatch: '1', body: '{"nonce":', status: 400, text: '{"error":"JSON 格式错误"}' },
        { name: 'no nonce', ifMatch: '1', body: { wrapped_key: b64(randomBytes(32)), kdf: {} }, status: 400, text: '{"error":"缺少 nonce"}' },
        { name: 'kdf null', ifMatch: '1', body: keyEnvelope({ kdf: null }), status: 400, text: '{"error":"KDF 参数错误"}' },
      ];
      for (const r of refusals) {
        const res = await put(d, path, r.body, r.ifMatch);
        assert.equal(res.status, r.status, r.name);
        assert.equal(res.text, r.text, r.name);
        assert.equal(res.headers.etag, undefined, r.name);
      }
      assert.deepEqual(await userRow(d.user.id), before);
      assert.deepEqual(await eventIds(d.user.id), seen);

      // A body of exactly 16,384 bytes is within the limit.
      const second = await put(d, path, padded(16_384), 'W/"1"');
      assert.equal(second.status, 200, second.text);
      assert.equal(second.text, '{"generation":2,"ok":true}');
      assert.equal(second.headers.etag, '"2"');
      seen = await checkEvent(d, seen, { action: 'key-update', generation: 2 });
      const after = await userRow(d.user.id);
      assert.equal(Number(after.revision), Number(before.revision) + 1);
      assert.equal(Number(after.key_generation), 2);
    });

    test('bundle requests are refused in order: namespace, method, If-Match, body, envelope, conflict, sync key, quota', async () => {
      const d = await newDevice();
      const valid = bundle(100).body;
      const unknown = ['Skins', 'skins/', '', 'skins%20', 'config/x'];
      for (const ns of unknown) {
        for (const method of ['GET', 'PUT', 'POST']) {
          const res = await call(port, method, `/api/v1/sync/bundles/${ns}`, { token: d.token });
          assert.equal(res.status, 404, `${method} ${ns}`);
          assert.equal(res.text, '{"error":"命名空间不存在"}', `${method} ${ns}`);
        }
      }
      for (const method of ['POST', 'PATCH', 'OPTIONS', 'PURGE']) {
        const res = await call(port, method, '/api/v1/sync/bundles/skins', { token: d.token, body: JSON.stringify(valid) });
        assert.equal(res.status, 405, method);
        assert.equal(res.text, '{"error":"方法不支持"}', method);
      }
      const empty = await call(port, 'GET', '/api/v1/sync/bundles/skins', { token: d.token });
      assert.equal(empty.status, 404);
      assert.equal(empty.text, '{"error":"云端尚无此同步包","generation":0}');
      const emptyHead = await call(port, 'HEAD', '/api/v1/sync/bundles/skins', { token: d.token });
      assert.equal(emptyHead.status, 404);
      assert.equal(emptyHead.text, '');

      const path = '/api/v1/sync/bundles/config';
      const oversized = ' '.repeat(LIMITS.config.body + 1);
      const refusals = [
        { name: 'no If-Match before the body', ifMatch: undefined, body: oversized, chunked: true, status: 428, text: `{"error":"${NO_IF_MATCH}"}` },
        { name: 'asterisk', ifMatch: '*', body: valid, status: 428, text: `{"error":"${NO_IF_MATCH}"}` },
        { name: 'body over the limit', ifMatch: '0', body: oversized, chunked: true, status: 413, text: '{"error":"请求超过大小限制"}' },
        { name: 'not JSON', ifMatch: '0', body: '[1,', status: 400, text: '{"error":"JSON 格式错误"}' },
        { name: 'format_version 17', ifMatch: '0', body: { ...valid, format_version: 17 }, status: 400, text: '{"error":"同步包版本不支持"}' },
        { name: 'nonce of 13 bytes', ifMatch: '0', body: { ...valid, nonce: b64(randomBytes(13)) }, status: 400, text: '{"error":"nonce 长度错误"}' },
        { name: 'ciphertext URL-safe', ifMatch: '0', body: { ...valid, ciphertext: 'a-_b' }, status: 400, text: '{"error":"ciphertext 不是 Base64"}' },
        { name: 'sha256 of other bytes', ifMatch: '0', body: { ...valid, sha256: '0'.repeat(64) }, status: 400, text: '{"error":"同步包 SHA-256 不一致"}' },
        { name: 'ciphertext one byte over', ifMatch: '0', body: bundle(LIMITS.config.ciphertext + 1).body, status: 400, text: '{"error":"ciphertext 长度错误"}' },
        { name: 'no sync key yet', ifMatch: '0', body: valid, status: 400, text: '{"error":"请先建立同步密钥"}' },
      ];
      const start = await userRow(d.user.id);
      for (const r of refusals) {
        const res = await put(d, path, r.body, r.ifMatch, { chunked: r.chunked });
        assert.equal(res.status, r.status, r.name);
        assert.equal(res.text, r.text, r.name);
      }
      assert.deepEqual(await userRow(d.user.id), start, 'refusals before the conflict check store nothing');
      assert.equal((await events(d.user.id)).length, 0);

      // The conflict check comes before the sync-key check, and it is kept: revision and event.
      const conflict = await put(d, path, valid, '"3"');
      assert.equal(conflict.status, 409);
      assert.equal(conflict.text, `{"error":"${CONFLICT}","generation":0}`);
      let seen = await checkEvent(d, new Set(), { action: 'conflict', namespace: 'config', status: 409, source_ip: '127.0.0.1' });
      assert.equal(Number((await userRow(d.user.id)).revision), Number(start.revision) + 1);

      // With a sync key: quota counts decoded sizes, and a replacement only needs the difference.
      await db.sql('UPDATE kr_users SET key_generation=1 WHERE id=$1', [d.user.id]);
      const upload = async (ns, size, ifMatch) => put(d, `/api/v1/sync/bundles/${ns}`, bundle(size).body, ifMatch);
      const quota = quotaMb * MiB;
      let res = await upload('config', MiB, 'W/"0"');
      assert.equal(res.status, 200, res.text);
      assert.equal(res.text, `{"generation":1,"ok":true,"quota_bytes":${quota},"used_bytes":${MiB}}`);
      assert.equal(res.headers.etag, '"1"');
      assert.equal(res.headers['x-sync-generation'], '1');
      seen = await checkEvent(d, seen, { action: 'upload', namespace: 'config', generation: 1, bytes: MiB, source_ip: '127.0.0.1' });

      res = await upload('skins', MiB, '0');
      assert.equal(res.text, `{"generation":1,"ok":true,"quota_bytes":${quota},"used_bytes":${quota}}`, 'a total equal to the quota');
      seen = await checkEvent(d, seen, { action: 'upload', namespace: 'skins', generation: 1, bytes: MiB, source_ip: '127.0.0.1' });

      const full = await userRow(d.user.id);
      res = await upload('skins', MiB + 1, '1');
      assert.equal(res.status, 413);
      assert.equal(res.text, '{"error":"账号同步空间不足"}');
      assert.deepEqual(await userRow(d.user.id), full, 'a refused quota rolls the revision back');
      assert.deepEqual(await eventIds(d.user.id), seen);
      assert.equal(Number((await db.sql("SELECT generation FROM kr_bundles WHERE user_id=$1 AND namespace='skins'", [d.user.id]))[0].generation), 1);

      res = await upload('skins', MiB - 1, '1');
      assert.equal(res.text, `{"generation":2,"ok":true,"quota_bytes":${quota},"used_bytes":${quota - 1}}`);
      await checkEvent(d, seen, { action: 'upload', namespace: 'skins', generation: 2, bytes: MiB - 1, source_ip: '127.0.0.1' });
    });

    test('each namespace takes a body of exactly its limit and refuses one byte more', async () => {
      const d = await newDevice({ keyGeneration: 1 });
      for (const [ns, limit] of Object.entries(LIMITS)) {
        // Padded with blanks to the limit; the envelope itself is refused after the body is read.
        const text = JSON.stringify({ ...bundle(16).body, format_version: 0 });
        const atLimit = text + ' '.repeat(limit.body - text.length);
        const path = `/api/v1/sync/bundles/${ns}`;
        let res = await put(d, path, atLimit, '0');
        assert.equal(res.text, '{"error":"同步包版本不支持"}', `${ns} at the limit`);
        res = await put(d, path, `${atLimit} `, '0', { chunked: true });
        assert.equal(res.status, 413, `${ns} one byte over`);
        assert.equal(res.text, '{"error":"请求超过大小限制"}');
      }
    });

    test('a 1 MiB bundle goes round trip byte for byte; HEAD and GET record downloads', async () => {
      const d = await newDevice({ keyGeneration: 1 });
      // Upper-case hex is accepted and kept as sent; unknown members are dropped.
      const { ciphertext, body } = bundle(MiB, { extra: 'dropped' });
      body.sha256 = body.sha256.toUpperCase();
      const path = '/api/v1/sync/bundles/config';
      const stored = await put(d, path, body, '0');
      assert.equal(stored.status, 200, stored.text);
      let seen = await eventIds(d.user.id);

      const [row] = await db.sql("SELECT * FROM kr_bundles WHERE user_id=$1 AND namespace='config'", [d.user.id]);
      const { extra, ...envelope } = body;
      assert.equal(row.body, sortedJson(envelope), 'the stored text keeps exactly the four members as sent');
      assert.equal(Number(row.byte_size), MiB);
      assert.equal(row.device_id, d.session.device_id);

      const got = await call(port, 'GET', path, { token: d.token });
      assert.equal(got.status, 200);
      const expected = {
        ...envelope,
        byte_size: MiB,
        generation: 1,
        namespace: 'config',
        updated_at: rfc3339(Number(row.updated)),
        updated_by_device: d.session.device_id,
      };
      assert.equal(got.text, sortedJson(expected));
      assert.ok(Buffer.from(got.json.ciphertext, 'base64').equals(ciphertext));
      assert.equal(got.headers.etag, '"1"');
      assert.equal(got.headers['x-sync-generation'], '1');
      const download = { action: 'download', namespace: 'config', generation: 1, bytes: MiB, source_ip: '127.0.0.1' };
      seen = await checkEvent(d, seen, download);

      const head = await call(port, 'HEAD', path, { token: d.token });
      assert.equal(head.status, 200);
      assert.equal(head.text, '');
      assert.equal(head.headers.etag, '"1"');
      assert.equal(head.headers['x-sync-generation'], '1');
      assert.equal(head.headers['content-type'], 'application/json');
      assert.equal(head.headers['content-length'], String(Buffer.byteLength(got.text)), 'the length the GET sends');
      assert.equal(head.headers['cache-control'], 'no-store');
      await checkEvent(d, seen, download);
    });

    test('uploads in any JSON spelling are stored compact in byte order; stored bodies of other forms download as parsed', async () => {
      const d = await newDevice({ keyGeneration: 1 });
      const path = '/api/v1/sync/bundles/skins';
      const { body } = bundle(3000);
      // Escaped slashes in the ciphertext, an escaped letter in the nonce, members out of order
      // with white space, a repeated key whose last value counts, an unknown member.
      const escapedCiphertext = body.ciphertext.replaceAll('/', '\\/');
      const nonce = `\\u00${body.nonce.charCodeAt(0).toString(16)}${body.nonce.slice(1)}`;
      const text = `{ "sha256" : "${body.sha256}", "ciphertext": 12, "nonce":"${nonce}",\n "extra": {"a": [1, "x"]},` +
        ` "format_version" : 1, "ciphertext" : "${escapedCiphertext}" }`;
      let res = await put(d, path, text, '0');
      assert.equal(res.status, 200, res.text);
      const stored = async () => (await db.sql("SELECT body FROM kr_bundles WHERE user_id=$1 AND namespace='skins'", [d.user.id]))[0].body;
      assert.equal(await stored(), sortedJson(body));

      // The same envelope with an unescaped ciphertext but an escaped key, in the stored order.
      res = await put(d, path, `{"\\u0063iphertext":"${body.ciphertext}","format_version":1,"nonce":"${body.nonce}","sha256":"${body.sha256}"}`, '1');
      assert.equal(res.status, 200, res.text);
      assert.equal(await stored(), sortedJson(body));

      // A stored body that is valid JSON in another form (kept by an older build or restored):
      // the reply is that object with the row's members, written compact in byte order.
      const [row] = await db.sql("SELECT * FROM kr_bundles WHERE user_id=$1 AND namespace='skins'", [d.user.id]);
      const other = { ...body, kept: { z: 1, a: '\u00e9' } };
      await db.sql("UPDATE kr_bundles SET body=$1 WHERE user_id=$2 AND namespace='skins'", [JSON.stringify(other, null, 1), d.user.id]);
      const rest = { byte_size: 3000, generation: 2, namespace: 'skins', updated_at: rfc3339(Number(row.updated)), updated_by_device: d.session.device_id };
      res = await call(port, 'GET', path, { token: d.token });
      assert.equal(res.status, 200);
      assert.equal(res.text, sortedJson({ ...other, ...rest }));
      // A body that is not an object fails the download, which is then not recorded.
      await db.sql("UPDATE kr_bundles SET body=$1 WHERE user_id=$2 AND namespace='skins'", ['[1]', d.user.id]);
      const seen = await eventIds(d.user.id);
      res = await call(port, 'GET', path, { token: d.token });
      assert.equal(res.status, 500);
      assert.deepEqual(await eventIds(d.user.id), seen);
    });

    test('DELETE: conflicts are recorded, success empties the namespace', async () => {
      const d = await newDevice({ keyGeneration: 1 });
      const path = '/api/v1/sync/bundles/lexicon';
      const del = (ifMatch) => call(port, 'DELETE', path, { token: d.token, headers: ifMatch === undefined ? {} : { 'if-match': ifMatch } });

      let res = await del(undefined);
      assert.equal(res.status, 428);
      res = await del('3');
      assert.equal(res.text, `{"error":"${CONFLICT}","generation":0}`);
      let seen = await checkEvent(d, new Set(), { action: 'conflict', namespace: 'lexicon', status: 409, source_ip: '127.0.0.1' });
      res = await del('0');
      assert.equal(res.text, '{"generation":0,"ok":true}', 'nothing stored, naming 0');
      seen = await checkEvent(d, seen, { action: 'delete-bundle', namespace: 'lexicon', source_ip: '127.0.0.1' });

      for (const g of ['0', '1']) assert.equal((await put(d, path, bundle(10).body, g)).status, 200);
      seen = await eventIds(d.user.id);
      res = await del('1');
      assert.equal(res.text, `{"error":"${CONFLICT}","generation":2}`);
      seen = await checkEvent(d, seen, { action: 'conflict', namespace: 'lexicon', status: 409, generation: 2, source_ip: '127.0.0.1' });

      const revision = Number((await userRow(d.user.id)).revision);
      res = await del('2');
      assert.equal(res.status, 200);
      assert.equal(res.text, '{"generation":0,"ok":true}');
      assert.equal(res.headers.etag, '"0"');
      assert.equal(res.headers['x-sync-generation'], '0');
      await checkEvent(d, seen, { action: 'delete-bundle', namespace: 'lexicon', source_ip: '127.0.0.1' });
      assert.equal(Number((await userRow(d.user.id)).revision), revision + 1);
      assert.deepEqual(await db.sql('SELECT * FROM kr_bundles WHERE user_id=$1', [d.user.id]), []);

      res = await call(port, 'GET', path, { token: d.token });
      assert.equal(res.text, '{"error":"云端尚无此同步包","generation":0}');
      res = await put(d, path, bundle(10).body, '0');
      assert.equal(res.json.generation, 1, 'after a delete the next upload names 0 again');
    });
  });
}

describe('bundle events over IPv6', () => {
  test('the source address of a bundle event is ::1', async (t) => {
    const svc = await startService('sqlite', (port) => ({ listen: `[::1]:${port}`, public_url: `http://[::1]:${port}` }), { host: '::1' });
    t.after(() => svc.stop());
    const { db } = svc;
    const user = await db.seedUser({ key_generation: 1, envelope: '{}' });
    const { token } = await db.seedSession({ userId: user.id });
    const res = await svc.call('PUT', '/api/v1/sync/bundles/skins', {
      token,
      headers: { 'if-match': '0' },
      body: JSON.stringify(bundle(8).body),
    });
    assert.equal(res.status, 200, res.text);
    const rows = await db.sql('SELECT action, source_ip FROM kr_events WHERE user_id=$1', [user.id]);
    assert.deepEqual(rows, [{ action: 'upload', source_ip: '::1' }]);
  });
});
