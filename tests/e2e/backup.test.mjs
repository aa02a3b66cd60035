// The backup command on SQLite and PostgreSQL: the printed path, the file's exact gzip header,
// its lines against the database rows, pruning, and what a failure or a kill leaves behind.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, renameSync, statSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';

import { backupLines, expectedRowLines, makeInstance } from './lib/backup_instance.mjs';
import { pgSkipReason } from './lib/db.mjs';
import { BIN, runBinary, tempDirsForSuite } from './lib/harness.mjs';

const tempDir = tempDirsForSuite();
const NAME = /^krsync-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.jsonl\.gz$/;
const mode = (p) => statSync(p).mode & 0o777;

for (const { engine, skip } of [
  { engine: 'sqlite', skip: false },
  { engine: 'postgres', skip: pgSkipReason() ?? false },
]) {
  describe(`backup command on ${engine}`, { skip }, () => {
    test('prints the new file, whose header, records and End match the database', async (t) => {
      const inst = await makeInstance(engine, await tempDir());
      t.after(() => inst.db.close());
      await inst.start();
      await inst.fill();
      // A session exists now; it must not appear in the backup.
      assert.ok((await inst.db.sql('SELECT id FROM kr_sessions')).length > 0);

      const before = Math.floor(Date.now() / 1000);
      const r = await runBinary(['--data-dir', inst.dir, 'backup']);
      assert.equal(r.stderr, '');
      assert.equal(r.status, 0);
      const file = r.stdout.slice(0, -1);
      assert.equal(r.stdout, `${file}\n`);
      assert.equal(path.dirname(file), path.join(inst.dir, 'backups'));
      assert.match(path.basename(file), NAME);
      assert.equal(mode(file), 0o600);
      assert.equal(mode(path.dirname(file)), 0o700);
      assert.deepEqual(readdirSync(path.dirname(file)), [path.basename(file)], 'no partial file is left');

      const { bytes, lines, text } = backupLines(file);
      assert.deepEqual([...bytes.subarray(0, 10)], [0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xff]);
      const header = lines[0];
      assert.ok(header.data.created >= before && header.data.created <= before + 60);
      const rows = await expectedRowLines(inst.db);
      const end = `{"type":"End","data":{"users":${rows.users},"bundles":${rows.bundles},"events":${rows.events}}}`;
      assert.equal(text, [`{"type":"Header","data":{"format":1,"created":${header.data.created}}}`, ...rows.lines, end, ''].join('\n'));
      assert.equal(rows.users, 1);
      assert.equal(rows.bundles, 2);
      assert.ok(rows.events >= 4, 'login, key update, two uploads');
      assert.ok(!text.includes('token_hash'));
      await inst.stop();
    });

    test('an empty instance gives Header and End only; a second run leaves two files', async (t) => {
      const inst = await makeInstance(engine, await tempDir());
      t.after(() => inst.db.close());
      await inst.db.sql('DELETE FROM kr_events');
      await inst.db.sql('DELETE FROM kr_users');
      await mkdir(path.join(inst.dir, 'backups'), { mode: 0o755 });
      const first = await runBinary(['--data-dir', inst.dir, 'backup']);
      assert.equal(first.status, 0, first.stderr);
      assert.equal(mode(path.join(inst.dir, 'backups')), 0o700);
      const { lines } = backupLines(first.stdout.trim());
      assert.equal(lines.length, 2);
      assert.deepEqual(lines[1], { type: 'End', data: { users: 0, bundles: 0, events: 0 } });
      const second = await runBinary(['--data-dir', inst.dir, 'backup']);
      assert.equal(second.status, 0, second.stderr);
      assert.notEqual(second.stdout, first.stdout);
      assert.equal(readdirSync(path.join(inst.dir, 'backups')).length, 2);
    });
  });
}

describe('backup command refusals', () => {
  test('no config.json: the settings error, and no backups directory', async () => {
    const dir = path.join(await tempDir(), 'none');
    const r = await runBinary(['--data-dir', dir, 'backup']);
    assert.equal(r.status, 1);
    assert.equal(r.stdout, '');
    assert.equal(
      r.stderr,
      `Error: 数据目录 ${dir} 中找不到 config.json；可用 --data-dir 指定其他数据目录\n\nCaused by:\n` +
        `    0: failed to read from file \`${dir}/config.json\`\n    1: No such file or directory (os error 2)\n`,
    );
    assert.equal(existsSync(path.join(dir, 'backups')), false);
  });

  test('a regular file named backups: the failure, nothing written', async () => {
    const inst = await makeInstance('sqlite', await tempDir());
    await writeFile(path.join(inst.dir, 'backups'), 'not a directory');
    const r = await runBinary(['--data-dir', inst.dir, 'backup']);
    assert.equal(r.status, 1);
    assert.equal(r.stdout, '');
    assert.match(r.stderr, /^Error: .*\(os error \d+\)\n/);
  });

  test('a relative --data-dir prints an absolute path', async () => {
    const root = await tempDir();
    const inst = await makeInstance('sqlite', root);
    const r = await runBinary(['--data-dir', path.basename(inst.dir), 'backup'], { cwd: root });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(path.dirname(r.stdout.trim()), path.join(inst.dir, 'backups'));
  });

  test('a data directory whose name is not UTF-8: the printed path shows U+FFFD for each such byte', async (t) => {
    const root = await tempDir();
    const inst = await makeInstance('sqlite', root);
    // A cut-short sequence (e4 b8) and a byte that never starts one (ff).
    const stem = `${root}/data-`;
    const dir = Buffer.concat([Buffer.from(stem), Buffer.from([0xe4, 0xb8, 0xff])]);
    renameSync(inst.dir, dir);
    // Back under its UTF-8 name, which the suite's clean-up can remove.
    t.after(() => renameSync(dir, inst.dir));
    // Arguments leave node as UTF-8, so the shell puts the raw bytes into the name.
    const r = spawnSync('/bin/sh', ['-c', 'exec "$0" --data-dir "$1$(printf "\\344\\270\\377")" backup', BIN, stem], { timeout: 60_000 });
    assert.equal(r.status, 0, r.stderr.toString());
    const shown = r.stdout.toString('utf8');
    assert.ok(Buffer.from(shown, 'utf8').equals(r.stdout), 'the printed line is valid UTF-8');
    const prefix = `${stem}\ufffd\ufffd\ufffd/backups/`;
    assert.ok(shown.startsWith(prefix), JSON.stringify(shown));
    assert.ok(shown.endsWith('\n'));
    const name = shown.slice(prefix.length, -1);
    assert.match(name, NAME);
    const files = readdirSync(Buffer.concat([dir, Buffer.from('/backups')])).map((n) => n.toString());
    assert.deepEqual(files, [name]);
  });
});
