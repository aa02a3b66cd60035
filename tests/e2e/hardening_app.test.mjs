// What the service does with state that it did not write itself: stored password hashes that
// name a ruinous Argon2 cost, an SQLite database file that has gone missing under a configured
// instance, and the modes of the database files whatever the umask.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { assertError, assertEvent, nextAddress } from './lib/api_client.mjs';
import { freePort, readLogLines, runBinary, startServer, startService, tempDirsForSuite } from './lib/harness.mjs';

const tempDir = tempDirsForSuite();
const EXPIRED = '登录已失效，请重新登录';
const DB_FILES = ['sync.sqlite', 'sync.sqlite-wal', 'sync.sqlite-shm'];

// Valid base64 of 12 bytes each: a salt and a hash that the PHC reader accepts.
const phc = (params) => `$argon2id$v=19$${params}$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNo`;

describe('stored password hashes past the accepted cost', () => {
  let svc;
  before(async () => {
    // A verification that ran anyway would hold its request past this limit.
    svc = await startService('sqlite', {}, { env: { KORVEL_TEST_REQUEST_LIMIT_MS: 20_000 } });
  });
  after(async () => {
    await svc?.stop();
  });

  test('fail like a wrong password, and each leaves a warning naming the account', async () => {
    const cases = [
      ['memory of 4 GiB', 'm=4194304,t=2,p=1', '/api/v1/auth/login', 'user'],
      ['passes without end', 'm=19456,t=4294967295,p=1', '/api/v1/auth/login', 'user'],
      ['64 lanes', 'm=19456,t=2,p=64', '/api/v1/auth/login', 'user'],
      ['admin login, memory of 4 GiB', 'm=4194304,t=2,p=1', '/admin/api/login', 'admin'],
    ];
    const refused = async () => (await svc.db.sql("SELECT * FROM kr_events WHERE action='login' AND status=401")).length;
    const start = await refused();
    const seeded = [];
    for (const [what, params, route, role] of cases) {
      const user = await svc.db.seedUser({ pass: phc(params), role });
      seeded.push(user);
      const reply = await svc.post(route, { identifier: user.name, password: 'whatever-it-is' }, { from: nextAddress() });
      assertError(reply, 401, EXPIRED, what);
      assert.equal(reply.headers['set-cookie'], undefined, what);
    }
    const events = await svc.db.sql("SELECT * FROM kr_events WHERE action='login' AND status=401 ORDER BY at");
    assert.equal(events.length - start, cases.length);
    for (const e of events) assertEvent(e, { user_id: '', device_id: '', action: 'login', status: 401, detail: '登录失败' }, 'refused');

    const warnings = (await readLogLines(svc.dataDir)).filter((l) => l.level === 'WARN' && l.fields.user_id !== undefined);
    assert.deepEqual(
      warnings.map((l) => [l.target, l.fields.message, l.fields.user_id]),
      seeded.map((u) => ['korvel_sync_server', 'stored password hash exceeds the accepted cost', u.id]),
    );
  });
});

// An instance made by `init` on SQLite that has run once, so that the WAL files exist too.
async function initializedInstance() {
  const dir = path.join(await tempDir(), 'data');
  const port = await freePort();
  const init = await runBinary(
    ['--data-dir', dir, 'init', '--listen', `127.0.0.1:${port}`, '--public-url', `http://127.0.0.1:${port}`],
    { stdin: 'secret-pass\n' },
  );
  assert.equal(init.status, 0, init.stderr);
  return { dir, port };
}

describe('a configured SQLite instance whose database file is missing', () => {
  test('run refuses to start and creates nothing; check still makes a new database', async () => {
    const cases = [
      { what: 'the database and its WAL files gone', stale: [] },
      { what: 'the database gone, stale WAL files left', stale: ['sync.sqlite-wal', 'sync.sqlite-shm'] },
    ];
    for (const c of cases) {
      const { dir, port } = await initializedInstance();
      const server = await startServer(['--data-dir', dir, 'run'], { port });
      assert.deepEqual(await server.stop('SIGTERM'), { status: 0, signal: null }, c.what);
      for (const name of DB_FILES) await rm(path.join(dir, name), { force: true });
      for (const name of c.stale) await writeFile(path.join(dir, name), 'stale');
      const before = (await readLogLines(dir)).length;

      const r = await runBinary(['--data-dir', dir, 'run']);
      assert.equal(r.status, 1, `${c.what}: ${r.stderr}`);
      assert.equal(
        r.stderr,
        `Error: 打开服务数据库失败\n\nCaused by:\n    数据库文件不存在：${path.join(dir, 'sync.sqlite')}；` +
          '新实例请先运行 check 创建数据库，数据丢失请用 restore 从备份恢复到新的数据目录\n',
        c.what,
      );
      assert.deepEqual(DB_FILES.filter((name) => existsSync(path.join(dir, name))), c.stale, `${c.what}: nothing created`);
      for (const name of c.stale) assert.equal(readFileSync(path.join(dir, name), 'utf8'), 'stale', `${c.what}: ${name}`);
      const lines = (await readLogLines(dir)).slice(before);
      assert.ok(!lines.some((l) => l.fields?.message === 'service started'), `${c.what}: no "service started"`);
    }

    // What the operator of a new instance with a written config.json does.
    const { dir } = await initializedInstance();
    await rm(path.join(dir, 'sync.sqlite'));
    const check = await runBinary(['--data-dir', dir, 'check']);
    assert.deepEqual([check.status, check.stdout, check.stderr], [0, '配置与 sqlite 数据库正常\n', '']);
    assert.ok(existsSync(path.join(dir, 'sync.sqlite')));
  });
});

describe('the SQLite files', () => {
  test('are made private whatever the umask', async () => {
    const saved = process.umask();
    try {
      for (const mask of [0o000, 0o022, 0o077]) {
        process.umask(mask);
        const what = `umask ${mask.toString(8).padStart(3, '0')}`;
        const { dir, port } = await initializedInstance();
        const server = await startServer(['--data-dir', dir, 'run'], { port });
        try {
          // The service holds the WAL and its index open while it runs.
          for (const name of DB_FILES) assert.equal(statSync(path.join(dir, name)).mode & 0o777, 0o600, `${what}: ${name}`);
        } finally {
          assert.deepEqual(await server.stop('SIGTERM'), { status: 0, signal: null }, what);
        }

        // The database that check makes for a configuration written by hand.
        await rm(path.join(dir, 'sync.sqlite'));
        for (const name of DB_FILES.slice(1)) await rm(path.join(dir, name), { force: true });
        const check = await runBinary(['--data-dir', dir, 'check']);
        assert.equal(check.status, 0, check.stderr);
        assert.equal(statSync(path.join(dir, 'sync.sqlite')).mode & 0o777, 0o600, `${what}: made by check`);
      }
    } finally {
      process.umask(saved);
    }
  });
});
