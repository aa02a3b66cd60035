// What a SIGKILL leaves: during a backup, never a final-named file that does not restore; during
// a restore, a target that takes the same restore again and does not serve meanwhile.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { makeInstance } from './lib/backup_instance.mjs';
import { openEngine, pgSkipReason } from './lib/db.mjs';
import { BIN, runBinary, tempDirsForSuite } from './lib/harness.mjs';

const tempDir = tempDirsForSuite();

// Starts the binary, kills it with SIGKILL once `ready()` holds and resolves once it has ended.
function killWhen(args, env, ready) {
  return new Promise((resolve, reject) => {
    const child = spawn(BIN, args, { env: { ...process.env, ...env }, stdio: 'ignore' });
    child.on('error', reject);
    child.on('close', (status, signal) => resolve({ status, signal }));
    const poll = setInterval(async () => {
      if (await ready()) {
        clearInterval(poll);
        child.kill('SIGKILL');
      }
    }, 50);
    child.on('close', () => clearInterval(poll));
  });
}

const partials = (dir) =>
  existsSync(path.join(dir, 'backups')) ? readdirSync(path.join(dir, 'backups')).filter((n) => n.endsWith('.jsonl.partial')) : [];

for (const { engine, skip } of [
  { engine: 'sqlite', skip: false },
  { engine: 'postgres', skip: pgSkipReason() ?? false },
]) {
  describe(`kills on ${engine}`, { skip }, () => {
    test('during a backup: no final name; during a restore: the target takes the restore again', async (t) => {
      const root = await tempDir();
      const inst = await makeInstance(engine, root);
      t.after(() => inst.db.close());
      await inst.start();
      await inst.fill();
      await inst.stop();

      // The backup waits half-way; the kill comes while only the temporary file exists.
      const killed = await killWhen(['--data-dir', inst.dir, 'backup'], { KORVEL_TEST_BACKUP_PAUSE_MS: 5000 }, () => partials(inst.dir).length > 0);
      assert.equal(killed.signal, 'SIGKILL');
      const names = readdirSync(path.join(inst.dir, 'backups'));
      assert.ok(names.every((n) => n.endsWith('.jsonl.partial')), names.join(', '));

      const made = await runBinary(['--data-dir', inst.dir, 'backup']);
      assert.equal(made.status, 0, made.stderr);
      const file = made.stdout.trim();

      // The restore waits after each user; the kill comes inside its transaction, once the
      // user's row is in (visible only to the restore's own transaction).
      const target = path.join(root, 'target');
      const db = await openEngine(engine, target);
      t.after(() => db.close());
      const env = { KORVEL_DATABASE_URL: db.url ?? '' };
      const args = ['--data-dir', target, 'restore', file, '--database', engine];
      let schemaSeen = null;
      const cut = await killWhen(args, { ...env, KORVEL_TEST_RESTORE_PAUSE_MS: 5000 }, async () => {
        if (schemaSeen === null) {
          const opened =
            engine === 'sqlite'
              ? existsSync(path.join(target, 'sync.sqlite'))
              : (await db.sql('SELECT key FROM kr_meta').catch(() => [])).length > 0;
          if (opened) schemaSeen = Date.now();
          return false;
        }
        // The database is open; the first user's insert and its pause follow at once.
        return Date.now() - schemaSeen > 1500;
      });
      assert.equal(cut.signal, 'SIGKILL');
      assert.equal(existsSync(path.join(target, 'config.json')), false, 'no settings: the target does not serve');
      assert.equal((await db.sql('SELECT id FROM kr_users')).length, 0, 'nothing of the backup committed');

      const again = await runBinary(args, { env });
      assert.equal(again.status, 0, again.stderr);
      assert.match(again.stdout, /^恢复完成：\{"bundles":2,"events":\d+,"users":1\}/);
    });
  });
}
