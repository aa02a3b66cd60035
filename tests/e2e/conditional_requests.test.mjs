// Conditional reads of the bundles and the sync key envelope, on SQLite and PostgreSQL: an
// If-None-Match naming the stored generation is answered 304 with its ETag and no body (and no
// "download" event, since no bundle leaves), a stale If-Match on a read 412 with the stored
// generation; and the 405 of the bundle routes names the methods they serve.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { bundleEnvelope, call } from './lib/api_client.mjs';
import { pgSkipReason } from './lib/db.mjs';
import { startService } from './lib/harness.mjs';
import { h2, h2Session } from './lib/http_client.mjs';

const STALE = '云端版本与 If-Match 不符';

const engines = [
  { engine: 'sqlite', skip: false },
  { engine: 'postgres', skip: pgSkipReason() ?? false },
];

// Each case: the request's condition headers, and what a read of an object stored at
// generation 2 answers them with.
const CASES = [
  { headers: {}, status: 200 },
  { headers: { 'if-none-match': '"2"' }, status: 304 },
  { headers: { 'if-none-match': 'W/"2"' }, status: 304 },
  { headers: { 'if-none-match': '"1", "2"' }, status: 304 },
  { headers: { 'if-none-match': ['"7"', '"2"'] }, status: 304 },
  { headers: { 'if-none-match': '*' }, status: 304 },
  { headers: { 'if-none-match': '"1"' }, status: 200 },
  { headers: { 'if-none-match': '"02x"' }, status: 200 },
  { headers: { 'if-match': '"2"' }, status: 200 },
  { headers: { 'if-match': '*' }, status: 200 },
  { headers: { 'if-match': '"1", "2"' }, status: 200 },
  { headers: { 'if-match': '"1"' }, status: 412 },
  { headers: { 'if-match': 'nonsense' }, status: 412 },
  { headers: { 'if-match': '"2"', 'if-none-match': '"2"' }, status: 304 },
  // If-Match is decided first: its 412 wins over the 304.
  { headers: { 'if-match': '"1"', 'if-none-match': '"2"' }, status: 412 },
];

for (const { engine, skip } of engines) {
  describe(`conditional requests on ${engine}`, { skip }, () => {
    let svc;
    let db;
    let port;

    before(async () => {
      svc = await startService(engine);
      ({ db, port } = svc);
    });
    after(async () => {
      await svc?.stop();
    });

    async function newDevice() {
      const user = await db.seedUser({ key_generation: 1, envelope: '{"kdf":{},"nonce":"","wrapped_key":""}' });
      const session = await db.seedSession({ userId: user.id });
      return { user, token: session.token };
    }
    async function downloads(userId) {
      const rows = await db.sql("SELECT id FROM kr_events WHERE user_id=$1 AND action='download'", [userId]);
      return rows.length;
    }
    // An object of the device's at generation 2, by two accepted writes.
    async function storeTwice(device, path, body) {
      for (const generation of ['0', '1']) {
        const stored = await call(port, 'PUT', path, { token: device.token, headers: { 'if-match': generation }, body: body() });
        assert.equal(stored.status, 200, stored.text);
      }
    }
    function assertAnswer(reply, expected, what, { head = false } = {}) {
      assert.equal(reply.status, expected, `${what}: ${reply.text}`);
      if (head) assert.equal(reply.text, '', `${what}: HEAD, no body`);
      if (expected === 304) {
        assert.equal(reply.text, '', `${what}: no body`);
        assert.equal(reply.headers.etag, '"2"', `${what}: etag`);
        assert.equal(reply.headers['x-sync-generation'], '2', what);
        assert.equal(reply.headers['content-length'], undefined, `${what}: no length announced`);
      } else if (expected === 412) {
        if (!head) assert.equal(reply.text, JSON.stringify({ error: STALE, generation: 2 }), what);
      } else {
        assert.equal(reply.headers.etag, '"2"', `${what}: etag`);
      }
    }

    test('bundle reads answer their conditions; a 304 records no download', async () => {
      const device = await newDevice();
      const path = '/api/v1/sync/bundles/config';
      await storeTwice(device, path, () => bundleEnvelope(100));
      for (const method of ['GET', 'HEAD']) {
        for (const { headers, status } of CASES) {
          const what = `${method} ${JSON.stringify(headers)}`;
          const before = await downloads(device.user.id);
          const reply = await call(port, method, path, { token: device.token, headers });
          assertAnswer(reply, status, what, { head: method === 'HEAD' });
          if (status === 200 && method === 'GET') assert.equal(JSON.parse(reply.text).generation, 2, what);
          // Only a bundle that left is a download.
          assert.equal(await downloads(device.user.id), before + (status === 200 ? 1 : 0), `${what}: download events`);
        }
      }
      // Over HTTP/2 the 304 carries the ETag and no DATA either.
      const session = await h2Session(port);
      try {
        const reply = await h2(session, { path, headers: { authorization: `Bearer ${device.token}`, 'if-none-match': '"2"' } });
        assertAnswer(reply, 304, 'HTTP/2');
      } finally {
        session.close();
      }
    });

    test('a condition on a bundle that does not exist is not evaluated: 404', async () => {
      const device = await newDevice();
      for (const headers of [{ 'if-none-match': '*' }, { 'if-match': '"1"' }]) {
        const reply = await call(port, 'GET', '/api/v1/sync/bundles/skins', { token: device.token, headers });
        assert.equal(reply.status, 404, JSON.stringify(headers));
        assert.equal(reply.text, '{"error":"云端尚无此同步包","generation":0}');
      }
    });

    test('the key envelope answers its conditions', async () => {
      const user = await db.seedUser();
      const device = { user, token: (await db.seedSession({ userId: user.id })).token };
      const path = '/api/v1/sync/key-envelope';
      const envelope = () =>
        JSON.stringify({
          nonce: Buffer.alloc(12, 1).toString('base64'),
          wrapped_key: Buffer.alloc(32, 2).toString('base64'),
          kdf: { name: 'argon2id' },
        });
      const missing = await call(port, 'GET', path, { token: device.token, headers: { 'if-none-match': '*' } });
      assert.equal(missing.status, 404, 'no envelope yet: nothing to compare with');
      await storeTwice(device, path, envelope);
      for (const { headers, status } of CASES) {
        const reply = await call(port, 'GET', path, { token: device.token, headers });
        assertAnswer(reply, status, `GET ${JSON.stringify(headers)}`);
      }
    });

    test('a 405 of the bundle routes names the methods they serve', async () => {
      const device = await newDevice();
      for (const method of ['POST', 'PATCH', 'OPTIONS']) {
        const reply = await call(port, method, '/api/v1/sync/bundles/skins', { token: device.token });
        assert.equal(reply.status, 405, `${method}: ${reply.text}`);
        assert.equal(reply.headers.allow, 'GET, HEAD, PUT, DELETE', method);
        assert.equal(reply.text, '{"error":"方法不支持"}', method);
      }
    });
  });
}
