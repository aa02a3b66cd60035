// What busy accounts together leave to everyone else. The sync permits are shared in turn between
// the accounts that wait for one, so a user's read queued behind many accounts' bursts waits for
// about one turn of each, not for every request queued before it; asserted by the order in which
// the replies come back, never by their times.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { bundleEnvelope as envelope, call } from './lib/api_client.mjs';
import { pgSkipReason } from './lib/db.mjs';
import { startService } from './lib/harness.mjs';
import { eventually, h2, h2Session } from './lib/http_client.mjs';

const engines = [
  { engine: 'sqlite', skip: false },
  { engine: 'postgres', skip: pgSkipReason() ?? false },
];

async function seedAccount(svc) {
  const user = await svc.db.seedUser({ key_generation: 1, envelope: '{}' });
  const { token } = await svc.db.seedSession({ userId: user.id });
  const put = await call(svc.port, 'PUT', '/api/v1/sync/bundles/config', {
    token,
    body: envelope(256),
    headers: { 'if-match': '0', 'content-type': 'application/json' },
  });
  assert.equal(put.status, 200, put.text);
  return { user, token };
}

for (const { engine, skip } of engines) {
  describe(`sync permits between accounts on ${engine}`, { skip }, () => {
    const BUSY_ACCOUNTS = 12;
    const READS_EACH = 40; // within the account's burst of 60
    let svc;
    let busy;
    let quiet;
    before(async () => {
      svc = await startService(engine);
      busy = [];
      for (let i = 0; i < BUSY_ACCOUNTS; i += 1) busy.push(await seedAccount(svc));
      quiet = await seedAccount(svc);
    });
    after(async () => {
      if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
    });

    test("a quiet user's read is served in turn, not behind every busy account's queued reads", async () => {
      const sessions = await Promise.all([...busy, quiet].map(() => h2Session(svc.port)));
      try {
        // Each reply notes how many busy reads had come back before it.
        let finished = 0;
        const read = (session, who) =>
          h2(session, { path: '/api/v1/sync/bundles/config', headers: { authorization: `Bearer ${who.token}` } });
        const bursts = [];
        busy.forEach((who, i) => {
          for (let n = 0; n < READS_EACH; n += 1) {
            bursts.push(
              read(sessions[i], who).then((reply) => {
                finished += 1;
                return reply;
              }),
            );
          }
        });
        // Once some have come back the server holds the rest: they wait for a permit.
        await eventually(() => finished >= BUSY_ACCOUNTS, { timeoutMs: 60_000, what: 'the first busy reads' });
        const queued = bursts.length - finished;
        const sentAt = finished;
        const mine = await read(sessions[BUSY_ACCOUNTS], quiet);
        const passed = finished - sentAt;
        assert.equal(mine.status, 200, mine.text);
        // In one line for all it would wait for nearly all of `queued`; in turn, for about one
        // read per busy account. Half of them leaves a wide margin for reads already under way.
        assert.ok(
          passed < queued / 2,
          `${passed} of ${queued} queued busy reads came back while the quiet user's read waited`,
        );
        for (const reply of await Promise.all(bursts)) assert.equal(reply.status, 200, reply.text);
      } finally {
        for (const session of sessions) session.destroy();
      }
    });
  });
}
