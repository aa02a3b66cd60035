// One process per data directory: `run` holds <data_dir>/korvel-sync.pid with its pid from
// before it writes anything, so a second `run` (or an `init` or `restore`) on a directory in use
// is refused at once and changes nothing there, while `backup` and `check` still work beside it.
// Starts the setup server on its fixed port: takes turns with the other suites that do.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';

import { call } from './lib/api_client.mjs';
import { openEngine } from './lib/db.mjs';
import { freePort, readLogLines, runBinary, startServer, tempDirsForSuite, waitForPort } from './lib/harness.mjs';

const SETUP_PORT = 8788;
const PROMPT = '请输入管理员密码并回车（非交互安装可使用标准输入）：\n';
const tempDir = tempDirsForSuite();

const lockFile = (dir) => path.join(dir, 'korvel-sync.pid');
const refusal = (dir, pid) =>
  `Error: 数据目录 ${dir} 正被进程 ${pid} 使用；同一数据目录只能运行一个服务，请先停止该进程，或用 --data-dir 选择其他数据目录\n`;

// Every file under `dir` with its bytes, inode and modification time: what a refused command
// must leave exactly as it was.
async function snapshot(dir) {
  const out = {};
  for (const entry of await readdir(dir, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue;
    const file = path.join(entry.parentPath ?? entry.path, entry.name);
    const st = statSync(file);
    out[path.relative(dir, file)] = { bytes: (await readFile(file)).toString('base64'), ino: st.ino, mtime: st.mtimeMs };
  }
  return out;
}

// The commands that must refuse a held directory, each with what it prints before the refusal.
function refusedCommands(dir) {
  return [
    { name: 'run', args: ['--data-dir', dir, 'run'], before: '' },
    { name: 'the bare command line', args: ['--data-dir', dir], before: '' },
    { name: 'init', args: ['--data-dir', dir, 'init'], stdin: 'secret-pass\n', before: PROMPT },
    { name: 'restore', args: ['--data-dir', dir, 'restore', path.join(dir, 'no-such-backup.jsonl.gz')], before: '' },
  ];
}

describe('a data directory in use', () => {
  test('a second start beside the setup page changes nothing, and the page still takes its token', async () => {
    const dir = path.join(await tempDir(), 'fresh');
    const first = await startServer(['--data-dir', dir, 'run'], { port: SETUP_PORT });
    try {
      const token = readFileSync(path.join(dir, 'setup-token.txt'), 'utf8');
      const before = await snapshot(dir);

      for (const c of refusedCommands(dir)) {
        const r = await runBinary(c.args, { stdin: c.stdin });
        assert.deepEqual(
          { status: r.status, stdout: r.stdout, stderr: r.stderr },
          { status: 1, stdout: '', stderr: c.before + refusal(dir, first.child.pid) },
          c.name,
        );
        assert.deepEqual(await snapshot(dir), before, `${c.name}: no file written, no log line`);
      }
      assert.equal(readFileSync(lockFile(dir), 'utf8'), `${first.child.pid}\n`);
      assert.equal(statSync(lockFile(dir)).mode & 0o777, 0o600);

      // The running page accepts the token it wrote and hands over to the service.
      const port = await freePort();
      const reply = await call(SETUP_PORT, 'POST', '/setup', {
        headers: { Origin: 'http://127.0.0.1:8788', 'Content-Type': 'application/json' },
        body: JSON.stringify({
          token,
          name: 'admin',
          password: 'secret-pass',
          config: { database: 'sqlite', database_url: '', listen: `127.0.0.1:${port}`, public_url: `http://127.0.0.1:${port}`, backup_hours: 12, backup_days: 60 },
        }),
      });
      assert.equal(reply.status, 200, reply.text);
      await waitForPort(port, { exited: first.exited });
      // Still held by the same process after the hand-over.
      const again = await runBinary(['--data-dir', dir, 'run']);
      assert.deepEqual([again.status, again.stderr], [1, refusal(dir, first.child.pid)]);
    } finally {
      assert.deepEqual(await first.stop('SIGTERM'), { status: 0, signal: null });
    }
    assert.equal(existsSync(lockFile(dir)), false, 'the holder removes its file on the way out');
    const started = (await readLogLines(dir)).filter((l) => l.fields?.message === 'service started');
    assert.equal(started.length, 1, 'only the start that happened is logged');
  });

  for (const engine of ['sqlite', 'postgres']) {
    test(`${engine}: a configured instance in use refuses a second start; backup and check run beside it`, async (t) => {
      const dir = await tempDir();
      const db = await openEngine(engine, dir);
      if (!db) return t.skip('PostgreSQL is not available');
      try {
        const port = await freePort();
        // The second start would listen elsewhere: only the lock keeps two services off one database.
        await db.writeConfig(port);
        const first = await startServer(['--data-dir', dir, 'run'], { port });
        const otherPort = await freePort();
        let killed;
        try {
          const logBefore = JSON.stringify(await readLogLines(dir));
          await db.writeConfig(otherPort);
          const second = await runBinary(['--data-dir', dir, 'run']);
          assert.deepEqual([second.status, second.stdout, second.stderr], [1, '', refusal(dir, first.child.pid)]);
          assert.equal(JSON.stringify(await readLogLines(dir)), logBefore, 'no line of the refused start in the log');
          assert.equal(readFileSync(lockFile(dir), 'utf8'), `${first.child.pid}\n`);

          const backup = await runBinary(['--data-dir', dir, 'backup']);
          assert.equal(backup.status, 0, backup.stderr);
          assert.match(backup.stdout, /krsync-.*\.jsonl\.gz\n$/);
          const check = await runBinary(['--data-dir', dir, 'check']);
          assert.deepEqual([check.status, check.stdout], [0, `配置与 ${engine} 数据库正常\n`], check.stderr);
        } finally {
          // Killed: the kernel lets the lock go with the process; its file stays behind.
          killed = await first.stop('SIGKILL');
        }
        assert.deepEqual(killed, { status: null, signal: 'SIGKILL' });
        assert.ok(existsSync(lockFile(dir)), 'a killed holder leaves its file');

        const next = await startServer(['--data-dir', dir, 'run'], { port: otherPort });
        try {
          assert.equal(readFileSync(lockFile(dir), 'utf8'), `${next.child.pid}\n`);
        } finally {
          assert.deepEqual(await next.stop('SIGTERM'), { status: 0, signal: null });
        }
      } finally {
        await db.close();
      }
    });
  }

  test('init and restore on a free directory take it and give it back', async () => {
    const root = await tempDir();
    const initialized = path.join(root, 'initialized');
    const r = await runBinary(['--data-dir', initialized, 'init'], { stdin: 'secret-pass\n' });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(existsSync(lockFile(initialized)), false);

    const backup = await runBinary(['--data-dir', initialized, 'backup']);
    assert.equal(backup.status, 0, backup.stderr);
    const restored = path.join(root, 'restored');
    const rr = await runBinary(['--data-dir', restored, 'restore', backup.stdout.trim()]);
    assert.equal(rr.status, 0, rr.stderr);
    assert.equal(existsSync(lockFile(restored)), false);
  });
});
