// Logins of one user from one device at the same moment, on SQLite and PostgreSQL: the user row
// lock orders them, so the device ends with exactly one session and only the last token works.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import { nextAddress } from './lib/api_client.mjs';
import { pgSkipReason } from './lib/db.mjs';
import { startService } from './lib/harness.mjs';

const PASSWORD = 'race password 1';

const engines = [
  { engine: 'sqlite', skip: false },
  { engine: 'postgres', skip: pgSkipReason() ?? false },
];

for (const { engine, skip } of engines) {
  describe(`concurrent logins on ${engine}`, { skip }, () => {
    let svc;

    before(async () => {
      svc = await startService(engine, { registration: true });
    });
    after(async () => {
      await svc?.stop();
    });

    test('one device, four logins at once: one session remains, holding the one token that works', async () => {
      const deviceId = randomUUID();
      const reg = await svc.post('/api/v1/auth/register', { name: 'racer', password: PASSWORD, device_id: deviceId }, { from: nextAddress() });
      assert.equal(reg.status, 200, reg.text);
      const userId = reg.json.user.id;

      for (let round = 0; round < 3; round += 1) {
        // Four at once: as many as there are login permits.
        const replies = await Promise.all(
          Array.from({ length: 4 }, () =>
            svc.post('/api/v1/auth/login', { identifier: 'racer', password: PASSWORD, device_id: deviceId }, { from: nextAddress() }),
          ),
        );
        const tokens = replies.filter((r) => r.status === 200).map((r) => r.json.session_token);
        assert.ok(tokens.length >= 1, `round ${round}: ${replies.map((r) => r.status)}`);
        for (const r of replies) assert.ok(r.status === 200 || r.status === 503, `round ${round}: ${r.text}`);

        const rows = await svc.db.sql('SELECT id FROM kr_sessions WHERE user_id=$1 AND device_id=$2', [userId, deviceId]);
        assert.equal(rows.length, 1, `round ${round}: one session for the device`);
        const working = [];
        for (const token of [reg.json.session_token, ...tokens]) {
          if ((await svc.call('GET', '/api/v1/account', { token })).status === 200) working.push(token);
        }
        assert.equal(working.length, 1, `round ${round}: exactly one token works`);
      }
    });
  });
}
