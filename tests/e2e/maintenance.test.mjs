// The maintenance loop of a running SQLite service tells the operator, in an error line every
// pass, when the database file it has open was removed or replaced under it.
import assert from 'node:assert/strict';
import { copyFileSync, renameSync, rmSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { makeInstance } from './lib/backup_instance.mjs';
import { readLogLines, tempDirsForSuite } from './lib/harness.mjs';
import { eventually } from './lib/http_client.mjs';

const tempDir = tempDirsForSuite();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Passes every 150 ms instead of 60 s.
const FAST = { KORVEL_TEST_MAINTENANCE_MS: 150 };

const until = (what, check, timeoutMs = 30_000) => eventually(check, { what, timeoutMs });

const fileLines = async (dir, message) => (await readLogLines(dir)).filter((l) => l.fields?.message === message);

describe('the open database file', () => {
  test('removed, then replaced: an error line in each pass while it is so', async (t) => {
    const inst = await makeInstance('sqlite', await tempDir());
    t.after(() => inst.db.close());
    const file = path.join(inst.dir, 'sync.sqlite');
    await inst.start(FAST);
    const cookie = await inst.adminCookie();
    // Passes with the file in place say nothing.
    await sleep(600);
    assert.deepEqual(await fileLines(inst.dir, 'database file removed'), []);
    assert.deepEqual(await fileLines(inst.dir, 'database file replaced'), []);

    const copy = path.join(inst.dir, 'copy.sqlite');
    copyFileSync(file, copy);
    rmSync(file);
    const removed = await until('two lines of the removal', async () => {
      const lines = await fileLines(inst.dir, 'database file removed');
      return lines.length >= 2 ? lines : null;
    });
    for (const line of removed) {
      assert.equal(line.level, 'ERROR');
      assert.equal(line.fields.path, file);
    }
    // The service goes on answering from the file it has open.
    assert.equal((await inst.call('GET', '/admin/api/status', { cookie })).status, 200);

    renameSync(copy, file);
    const replaced = await until('two lines of the replacement', async () => {
      const lines = await fileLines(inst.dir, 'database file replaced');
      return lines.length >= 2 ? lines : null;
    });
    assert.equal(replaced[0].level, 'ERROR');
    assert.equal(replaced[0].fields.path, file);
    assert.equal((await inst.stop()).status, 0);
  });
});
