// The PostgreSQL client library is mapped into the process only when the database is
// PostgreSQL: a SQLite server does not carry libpq and the libraries it pulls in.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { describe, test } from 'node:test';

import { pgSkipReason } from './lib/db.mjs';
import { startService } from './lib/harness.mjs';

const pgSkip = pgSkipReason() ?? false;

async function mapsLibpq(pid) {
  const maps = await readFile(`/proc/${pid}/maps`, 'utf8');
  return /\/libpq\.so/.test(maps);
}

describe('client library', () => {
  test('a SQLite server serves requests without libpq mapped', async () => {
    const service = await startService('sqlite');
    try {
      const r = await service.call('GET', '/healthz');
      assert.equal(r.status, 200);
      assert.equal(await mapsLibpq(service.server.child.pid), false);
    } finally {
      await service.stop();
    }
  });

  test('a PostgreSQL server loads libpq and serves requests', { skip: pgSkip }, async () => {
    const service = await startService('postgres');
    try {
      const r = await service.call('GET', '/healthz');
      assert.equal(r.status, 200);
      assert.equal(await mapsLibpq(service.server.child.pid), true);
    } finally {
      await service.stop();
    }
  });
});
