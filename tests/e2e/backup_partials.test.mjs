// Temporary files of backups killed half-way: the next backup job of the service removes them,
// but never the file of a backup that is still being written, here by the backup command of
// another process.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, readdirSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';

import { backupLines, makeInstance } from './lib/backup_instance.mjs';
import { pgSkipReason } from './lib/db.mjs';
import { BIN, tempDirsForSuite } from './lib/harness.mjs';
import { eventually } from './lib/http_client.mjs';

const tempDir = tempDirsForSuite();
const PARTIAL = /^krsync-[0-9a-f-]{36}\.jsonl\.partial$/;

const backupsDir = (dir) => path.join(dir, 'backups');
const partials = (dir) => (existsSync(backupsDir(dir)) ? readdirSync(backupsDir(dir)).filter((n) => PARTIAL.test(n)).sort() : []);

const until = (what, check, timeoutMs = 30_000) => eventually(check, { what, timeoutMs });

// A backup command that waits half-way for `pauseMs`; resolves {status, stdout, stderr} at its end.
function backupCommand(dir, pauseMs) {
  const child = spawn(BIN, ['--data-dir', dir, 'backup'], {
    env: { ...process.env, KORVEL_TEST_BACKUP_PAUSE_MS: String(pauseMs) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = [];
  const err = [];
  child.stdout.on('data', (c) => out.push(c));
  child.stderr.on('data', (c) => err.push(c));
  const ended = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (status, signal) =>
      resolve({ status, signal, stdout: Buffer.concat(out).toString(), stderr: Buffer.concat(err).toString() }),
    );
  });
  return { child, ended };
}

for (const { engine, skip } of [
  { engine: 'sqlite', skip: false },
  { engine: 'postgres', skip: pgSkipReason() ?? false },
]) {
  describe(`temporary backup files on ${engine}`, { skip }, () => {
    test('the next job removes those of killed backups and keeps the one still being written', async (t) => {
      const inst = await makeInstance(engine, await tempDir());
      t.after(() => inst.db.close());

      // Two backups killed while only their temporary files exist.
      for (let i = 1; i <= 2; i++) {
        const killed = backupCommand(inst.dir, 10_000);
        await until('a temporary file', () => partials(inst.dir).length === i);
        killed.child.kill('SIGKILL');
        assert.equal((await killed.ended).signal, 'SIGKILL');
      }
      const abandoned = partials(inst.dir);
      // Names of another form are not the writer's and stay.
      const foreign = ['notes.jsonl.partial', 'krsync-not-a-uuid.jsonl.partial'];
      for (const name of foreign) await writeFile(path.join(backupsDir(inst.dir), name), '');

      // A backup under way in another process, half-way through its file while the job runs.
      const live = backupCommand(inst.dir, 20_000);
      t.after(() => live.child.kill('SIGKILL'));
      const [writing] = await until('the live temporary file', () => {
        const now = partials(inst.dir).filter((n) => !abandoned.includes(n));
        return now.length ? now : null;
      });

      await inst.start();
      const cookie = await inst.adminCookie();
      const started = await inst.call('POST', '/admin/api/backups', { cookie, headers: { 'x-korvel-admin': '1' } });
      assert.equal(started.status, 202);
      const state = await until('the job to end', async () => {
        const listed = await inst.call('GET', '/admin/api/backups', { cookie });
        assert.equal(listed.status, 200, listed.text);
        return listed.json.state.running ? null : listed.json.state;
      });
      assert.equal(state.success, true);
      assert.equal(live.child.exitCode, null, 'the command is still writing');
      assert.deepEqual(partials(inst.dir), [writing]);
      for (const name of foreign) assert.ok(existsSync(path.join(backupsDir(inst.dir), name)), name);
      assert.equal((await inst.stop()).status, 0);

      // The command finishes its file under the final name.
      const finished = await live.ended;
      assert.equal(finished.status, 0, finished.stderr);
      assert.deepEqual(partials(inst.dir), []);
      const { lines } = backupLines(finished.stdout.trim());
      assert.equal(lines.at(-1).type, 'End');
    });

    test('the backup list answers while a job removes temporary files and renames its own', async (t) => {
      const inst = await makeInstance(engine, await tempDir());
      t.after(() => inst.db.close());
      // Enough abandoned files that their removal takes longer than a listing of them.
      await mkdir(backupsDir(inst.dir), { recursive: true });
      const names = Array.from({ length: 3000 }, () => `krsync-${randomUUID()}.jsonl.partial`);
      for (const name of names) await writeFile(path.join(backupsDir(inst.dir), name), '');

      await inst.start();
      const cookie = await inst.adminCookie();
      const failures = [];
      let finished = null;
      const deadline = Date.now() + 60_000;
      const lister = async () => {
        while (!finished && Date.now() < deadline) {
          const reply = await inst.call('GET', '/admin/api/backups', { cookie });
          if (reply.status !== 200 || !reply.json?.state) failures.push(`${reply.status} ${reply.text}`);
          else if (!reply.json.state.running && reply.json.state.finished) finished = reply.json.state;
        }
      };
      const listers = Array.from({ length: 4 }, lister);
      const started = await inst.call('POST', '/admin/api/backups', { cookie, headers: { 'x-korvel-admin': '1' } });
      assert.equal(started.status, 202);
      await Promise.all(listers);
      assert.deepEqual(failures.slice(0, 3), [], `${failures.length} listings failed`);
      assert.ok(finished, 'the job ended within a minute');
      assert.equal(finished.success, true);
      assert.deepEqual(partials(inst.dir), []);
      assert.equal((await inst.stop()).status, 0);
    });
  });
}
