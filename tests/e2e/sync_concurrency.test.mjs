// Many devices of one user racing on the same generation, on SQLite and PostgreSQL: each round
// has exactly one winner, every loser learns the winner's generation, and the audit trail and
// the stored bundle agree with what the devices were told. Uploads to different namespaces at
// once never go past the quota together.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import { bundleEnvelope as upload, call } from './lib/api_client.mjs';
import { pgSkipReason } from './lib/db.mjs';
import { startService } from './lib/harness.mjs';

const DEVICES = 8;
const ROUNDS = 6;
const CONFLICT = '云端版本已变化，请重新下载合并';
const QUOTA_MB = 1;
const QUOTA = QUOTA_MB * 1024 * 1024;

function request(port, method, path, { token, ifMatch, body } = {}) {
  return call(port, method, path, { token, body, headers: ifMatch === undefined ? {} : { 'if-match': ifMatch } });
}

function keyEnvelope() {
  return JSON.stringify({
    nonce: randomBytes(12).toString('base64'),
    wrapped_key: randomBytes(32).toString('base64'),
    kdf: { round: randomBytes(4).toString('hex') },
  });
}

const engines = [
  { engine: 'sqlite', skip: false },
  { engine: 'postgres', skip: pgSkipReason() ?? false },
];

for (const { engine, skip } of engines) {
  describe(`concurrent devices on ${engine}`, { skip }, () => {
    let svc;
    let db;
    let port;

    before(async () => {
      svc = await startService(engine, { quota_mb: QUOTA_MB });
      ({ db, port } = svc);
    });
    after(async () => {
      await svc?.stop();
    });

    async function userWithDevices(fields) {
      const user = await db.seedUser(fields);
      const devices = [];
      for (let i = 0; i < DEVICES; i += 1) devices.push(await db.seedSession({ userId: user.id, deviceName: `device ${i}` }));
      return { user, devices };
    }
    const revision = async (id) => Number((await db.sql('SELECT revision FROM kr_users WHERE id=$1', [id]))[0].revision);

    test('uploads naming one generation: one winner per round, nothing lost or duplicated', async () => {
      const { user, devices } = await userWithDevices({ key_generation: 1, envelope: '{}' });
      const path = '/api/v1/sync/bundles/skins';
      const winners = [];
      for (let round = 0; round < ROUNDS; round += 1) {
        // Sizes tell the devices' uploads apart in the trail.
        const bodies = devices.map((_, i) => upload(1000 * (round + 1) + i));
        const replies = await Promise.all(
          devices.map((d, i) => request(port, 'PUT', path, { token: d.token, ifMatch: `"${round}"`, body: bodies[i] })),
        );
        const won = replies.flatMap((r, i) => (r.status === 200 ? [i] : []));
        assert.equal(won.length, 1, `round ${round}: ${replies.map((r) => r.status).join(',')}`);
        const w = won[0];
        assert.equal(replies[w].json.generation, round + 1);
        assert.equal(replies[w].headers.etag, `"${round + 1}"`);
        for (const [i, r] of replies.entries()) {
          if (i === w) continue;
          assert.equal(r.status, 409, `round ${round} device ${i}`);
          assert.equal(r.text, `{"error":"${CONFLICT}","generation":${round + 1}}`);
        }
        winners.push({ device: devices[w], bytes: 1000 * (round + 1) + w });

        const stored = await request(port, 'GET', path, { token: devices[(w + 1) % DEVICES].token });
        assert.equal(stored.json.generation, round + 1);
        assert.equal(stored.json.updated_by_device, devices[w].device_id);
        assert.equal(stored.json.ciphertext, JSON.parse(bodies[w]).ciphertext, `round ${round}: the winner's bytes are stored`);
      }

      const [row] = await db.sql("SELECT generation FROM kr_bundles WHERE user_id=$1 AND namespace='skins'", [user.id]);
      assert.equal(Number(row.generation), ROUNDS);
      const trail = await db.sql(
        "SELECT action, device_id, generation, bytes, status FROM kr_events WHERE user_id=$1 AND action IN ('upload','conflict')",
        [user.id],
      );
      const uploads = trail
        .filter((e) => e.action === 'upload')
        .map((e) => ({ device_id: e.device_id, generation: Number(e.generation), bytes: Number(e.bytes) }))
        .sort((a, b) => a.generation - b.generation);
      assert.deepEqual(
        uploads,
        winners.map((w, round) => ({ device_id: w.device.device_id, generation: round + 1, bytes: w.bytes })),
      );
      const conflicts = trail.filter((e) => e.action === 'conflict');
      assert.equal(conflicts.length, ROUNDS * (DEVICES - 1));
      for (let round = 0; round < ROUNDS; round += 1) {
        assert.equal(conflicts.filter((e) => Number(e.generation) === round + 1).length, DEVICES - 1, `conflicts seen in round ${round}`);
      }
      // Accepted uploads and conflicts both commit their revision bump.
      assert.equal(await revision(user.id), ROUNDS * DEVICES);
    });

    test('uploads to every namespace at once: the quota admits two of three, each total counts the others', async () => {
      // Each upload fits alone and any two fit together; all three would not.
      const size = 400 * 1024;
      const namespaces = ['skins', 'config', 'lexicon'];
      const users = await Promise.all([0, 1, 2, 3].map(() => userWithDevices({ key_generation: 1, envelope: '{}' })));
      await Promise.all(
        users.map(async ({ user, devices }) => {
          const replies = await Promise.all(
            namespaces.map((ns, i) =>
              request(port, 'PUT', `/api/v1/sync/bundles/${ns}`, { token: devices[i].token, ifMatch: '0', body: upload(size) }),
            ),
          );
          const statuses = replies.map((r) => r.status).sort((a, b) => a - b);
          assert.deepEqual(statuses, [200, 200, 413], replies.map((r) => r.text).join('\n'));
          assert.equal(replies.find((r) => r.status === 413).text, '{"error":"账号同步空间不足"}');
          const used = replies.filter((r) => r.status === 200).map((r) => r.json.used_bytes).sort((a, b) => a - b);
          assert.deepEqual(used, [size, 2 * size], 'the second upload counted the first');
          for (const r of replies.filter((x) => x.status === 200)) assert.equal(r.json.quota_bytes, QUOTA);
          const [sum] = await db.sql('SELECT COUNT(*) AS n, SUM(byte_size) AS bytes FROM kr_bundles WHERE user_id=$1', [user.id]);
          assert.equal(Number(sum.n), 2);
          assert.equal(Number(sum.bytes), 2 * size);
          const events = await db.sql("SELECT COUNT(*) AS n FROM kr_events WHERE user_id=$1 AND action='upload'", [user.id]);
          assert.equal(Number(events[0].n), 2);
        }),
      );
    });

    test('sync key updates naming one generation: one winner per round', async () => {
      const { user, devices } = await userWithDevices({});
      const path = '/api/v1/sync/key-envelope';
      for (let round = 0; round < ROUNDS; round += 1) {
        const replies = await Promise.all(
          devices.map((d) => request(port, 'PUT', path, { token: d.token, ifMatch: String(round), body: keyEnvelope() })),
        );
        const statuses = replies.map((r) => r.status).sort((a, b) => a - b);
        assert.deepEqual(statuses, [200, ...Array(DEVICES - 1).fill(409)], `round ${round}`);
        for (const r of replies) assert.equal(r.json.generation, round + 1);
      }
      const keyUpdates = await db.sql("SELECT generation FROM kr_events WHERE user_id=$1 AND action='key-update'", [user.id]);
      assert.deepEqual(keyUpdates.map((e) => Number(e.generation)).sort((a, b) => a - b), Array.from({ length: ROUNDS }, (_, i) => i + 1));
      // Refused key updates roll their revision bump back.
      assert.equal(await revision(user.id), ROUNDS);
      const [row] = await db.sql('SELECT key_generation FROM kr_users WHERE id=$1', [user.id]);
      assert.equal(Number(row.key_generation), ROUNDS);
    });
  });
}
