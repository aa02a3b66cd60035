// The restore command: round trips between the engines with the restored instance serving the
// same users and bundles, and every refusal with its text and nothing of the backup kept.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';

import { call } from './lib/api_client.mjs';
import { ADMIN, PASSWORD, backupLines, bundleEnvelope, gz, instanceAt, makeInstance } from './lib/backup_instance.mjs';
import { openEngine, pgSkipReason, pgSql, pgTestDatabase, sqliteSql, sqliteText } from './lib/db.mjs';
import { freePort, runBinary, tempDirsForSuite, writtenSettings } from './lib/harness.mjs';

const tempDir = tempDirsForSuite();
const pgSkip = pgSkipReason() ?? false;
const DONE = (counts) => `恢复完成：${counts}。登录令牌不恢复；启动后用原管理员密码登录。\n`;
const cleanEnv = { KORVEL_DATABASE_URL: undefined };

function restore(dir, file, { database = 'sqlite', url, env = {} } = {}) {
  const args = ['--data-dir', dir, 'restore', file];
  if (database !== 'sqlite') args.push('--database', database);
  return runBinary(args, { env: { ...cleanEnv, ...(url ? { KORVEL_DATABASE_URL: url } : {}), ...env } });
}

// An instance with data and its backup file: {inst, file, bundles}.
async function sourceWithBackup(engine) {
  const inst = await makeInstance(engine, await tempDir());
  if (!inst) return null;
  await inst.start();
  const { bundles } = await inst.fill();
  await inst.stop();
  const r = await runBinary(['--data-dir', inst.dir, 'backup']);
  assert.equal(r.status, 0, r.stderr);
  return { inst, file: r.stdout.trim(), bundles };
}

const ROUND_TRIPS = [
  ['sqlite', 'sqlite'],
  ['sqlite', 'postgres'],
  ['postgres', 'sqlite'],
  ['postgres', 'postgres'],
];

describe('restore round trips', () => {
  for (const [from, to] of ROUND_TRIPS) {
    const skip = from === 'postgres' || to === 'postgres' ? pgSkip : false;
    test(`${from} → ${to}: the counts, and the restored instance serves the same users and bundles`, { skip }, async (t) => {
      const source = await sourceWithBackup(from);
      t.after(() => source.inst.db.close());
      const { lines } = backupLines(source.file);
      const end = lines.at(-1).data;

      const dir = path.join(await tempDir(), 'restored');
      const url = to === 'postgres' ? await pgTestDatabase(t) : undefined;
      const r = await restore(dir, source.file, { database: to, url });
      assert.equal(r.stderr, '');
      assert.equal(r.stdout, DONE(`{"bundles":${end.bundles},"events":${end.events},"users":${end.users}}`));
      assert.equal(r.status, 0);
      assert.equal(statSync(dir).mode & 0o777, 0o700);
      const settings = JSON.parse(readFileSync(path.join(dir, 'config.json'), 'utf8'));
      assert.deepEqual(settings, writtenSettings({ database: to, database_url: url ?? '' }));

      // Rows as they were, sessions not.
      const target = to === 'postgres' ? (sql) => pgSql(url, sql) : (sql) => sqliteSql(path.join(dir, 'sync.sqlite'), sql);
      const users = await target('SELECT * FROM kr_users ORDER BY id');
      assert.deepEqual(users.map((u) => u.pass), lines.filter((l) => l.type === 'User').map((l) => l.data.pass));
      assert.equal((await target('SELECT * FROM kr_sessions')).length, 0);
      assert.equal((await target("SELECT * FROM kr_meta WHERE key='bootstrap_marker'")).length, 0);

      // The restored instance, moved to a port of its own, serves the administrator and the bundles.
      const port = await freePort();
      await writeFile(path.join(dir, 'config.json'), JSON.stringify({ ...settings, listen: `127.0.0.1:${port}`, public_url: `http://127.0.0.1:${port}` }));
      const restored = instanceAt(dir, port, { engine: to, url, close: async () => {} });
      await restored.start();
      try {
        const token = await restored.login(PASSWORD, ADMIN);
        for (const [ns, body] of Object.entries(source.bundles)) {
          const down = await call(port, 'GET', `/api/v1/sync/bundles/${ns}`, { token });
          assert.equal(down.status, 200);
          assert.equal(down.text, body, `${ns} byte for byte`);
        }
      } finally {
        await restored.stop();
      }
    });
  }
});

// Lines of a small valid backup: a header, an active administrator, a bundle, an event and End.
function validLines({ adminStatus = 'active' } = {}) {
  const userId = randomUUID();
  const body = JSON.stringify(bundleEnvelope(10));
  const user = {
    id: userId, name: 'Boss_1', name_key: 'boss_1', email: '', pass: '$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNo',
    role: 'admin', status: adminStatus, created: 1, revision: 0, key_generation: 0, envelope: '',
  };
  const bundle = { user_id: userId, namespace: 'config', generation: 1, body, byte_size: 10, device_id: 'd', updated: 1 };
  const event = { id: randomUUID(), at: 1, user_id: userId, device_id: 'd', action: 'upload', namespace: 'config', status: 200, generation: 1, bytes: 10, detail: '', source_ip: '' };
  return {
    user, bundle, event,
    header: '{"type":"Header","data":{"format":1,"created":1}}',
    rec: (type, data) => JSON.stringify({ type, data }),
    end: (u, b, e) => `{"type":"End","data":{"users":${u},"bundles":${b},"events":${e}}}`,
  };
}

// A stored hash of the Argon2 family with the given parameters (salt and hash of 12 bytes each).
const costly = (params) => `$argon2id$v=19$${params}$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNo`;

function standard(v = validLines()) {
  return [v.header, v.rec('User', v.user), v.rec('Bundle', v.bundle), v.rec('Event', v.event), v.end(1, 1, 1)];
}

describe('restore refusals', () => {
  test('a valid small backup restores, End without a final newline included', async () => {
    const root = await tempDir();
    const file = path.join(root, 'b.jsonl.gz');
    await writeFile(file, gz(standard(), { finalNewline: false }));
    const r = await restore(path.join(root, 'new'), file);
    assert.equal(r.stderr, '');
    assert.equal(r.stdout, DONE('{"bundles":1,"events":1,"users":1}'));
  });

  test('stored hashes up to four times the cost of new ones are taken as they are', async () => {
    const v = validLines();
    v.user.pass = costly('m=77824,t=8,p=4');
    const root = await tempDir();
    const file = path.join(root, 'b.jsonl.gz');
    await writeFile(file, gz(standard(v)));
    const dir = path.join(root, 'new');
    const r = await restore(dir, file);
    assert.equal(r.stderr, '');
    assert.equal(r.stdout, DONE('{"bundles":1,"events":1,"users":1}'));
    assert.equal(await sqliteText(path.join(dir, 'sync.sqlite'), 'SELECT pass FROM kr_users'), v.user.pass);
  });

  test('each refusal has its text and keeps nothing of the backup; the same target then restores', async () => {
    const v = validLines();
    const u = (changes) => v.rec('User', { ...v.user, ...changes });
    const b = (changes) => v.rec('Bundle', { ...v.bundle, ...changes });
    const big = 'x'.repeat(75_497_471 - 2);
    const cases = [
      { name: 'not gzip', bytes: Buffer.from('plain text\n'), error: /^Error: (incorrect header check|.+)$/ },
      { name: 'bad line', lines: [v.header, '{"type":"user","data":{}}'], error: 'Error: 备份记录损坏', cause: /unknown variant `user`/ },
      { name: 'wrong counts', lines: [...standard().slice(0, 4), v.end(1, 0, 1)], error: 'Error: 备份记录计数不一致' },
      { name: 'missing End', lines: standard().slice(0, 4), error: 'Error: 备份不完整或没有有效管理员' },
      { name: 'decodes to nothing', lines: [], empty: true, error: 'Error: 备份不完整或没有有效管理员' },
      { name: 'no active administrator', lines: standard(validLines({ adminStatus: 'locked' })), error: 'Error: 备份不完整或没有有效管理员' },
      { name: 'no header first', lines: [v.rec('User', v.user)], error: 'Error: 备份版本或记录顺序错误' },
      { name: 'second header', lines: [v.header, v.header], error: 'Error: 备份版本或记录顺序错误' },
      { name: 'format 2', lines: ['{"type":"Header","data":{"format":2,"created":1}}'], error: 'Error: 备份版本或记录顺序错误' },
      { name: 'record after End', lines: [...standard(), v.header], error: 'Error: 备份结束标记之后有额外记录' },
      { name: 'empty line after End', lines: [...standard(), ''], error: 'Error: 备份记录损坏' },
      { name: 'role in another case', lines: [v.header, u({ role: 'Admin' })], error: 'Error: 账号记录无效' },
      { name: 'name_key keeps upper case', lines: [v.header, u({ name_key: 'Boss_1' })], error: 'Error: 账号记录无效' },
      { name: 'empty pass', lines: [v.header, u({ pass: '' })], error: 'Error: 密码摘要格式无效' },
      { name: 'hash naming 4 GiB of memory', lines: [v.header, u({ pass: costly('m=4194304,t=2,p=1') })], error: 'Error: 备份第 2 行：密码摘要参数超出允许范围' },
      { name: 'hash naming 64 lanes', lines: [v.header, u({ pass: costly('m=19456,t=2,p=64') })], error: 'Error: 备份第 2 行：密码摘要参数超出允许范围' },
      {
        name: 'second user naming endless passes',
        lines: [v.header, u({}), u({ id: randomUUID(), name: 'Boss_2', name_key: 'boss_2', pass: costly('m=19456,t=4294967295,p=1') })],
        error: 'Error: 备份第 3 行：密码摘要参数超出允许范围',
      },
      { name: 'bad user name', lines: [v.header, u({ name: 'x', name_key: 'x' })], error: 'Error: 用户名须为 2–20 位中文、字母、数字或下划线' },
      { name: 'generation 0', lines: [v.header, u({}), b({ generation: 0 })], error: 'Error: 备份同步包元数据错误' },
      { name: 'byte_size differs', lines: [v.header, u({}), b({ byte_size: 11 })], error: 'Error: 备份同步包元数据错误' },
      { name: 'namespace case', lines: [v.header, u({}), b({ namespace: 'Config' })], error: 'Error: 备份命名空间无效' },
      { name: 'bundle before its user', lines: [v.header, b({}), u({})], error: /^Error: .+/ },
      { name: 'line over 72 MiB', lines: [v.header, u({}), `{"type":"Event","data":{"x":"${big}"}}`], error: 'Error: 备份超过恢复大小上限' },
    ];
    for (const engine of ['sqlite', 'postgres']) {
      if (engine === 'postgres' && pgSkip) continue;
      const root = await tempDir();
      const dir = path.join(root, 'target');
      const db = await openEngine(engine, dir);
      const url = db.url ?? undefined;
      try {
        for (const c of cases) {
          const file = path.join(root, `${c.name}.gz`);
          await writeFile(file, c.bytes ?? gz(c.lines, { finalNewline: !c.empty }));
          const r = await restore(dir, file, { database: engine, url });
          const what = `${engine}: ${c.name}`;
          assert.equal(r.status, 1, `${what}: ${r.stdout}`);
          assert.equal(r.stdout, '', what);
          const first = r.stderr.split('\n')[0];
          if (typeof c.error === 'string') assert.equal(first, c.error, what);
          else assert.match(first, c.error, what);
          if (c.cause) assert.match(r.stderr, c.cause, what);
          assert.equal(existsSync(path.join(dir, 'config.json')), false, what);
          for (const table of ['kr_users', 'kr_bundles', 'kr_events']) {
            assert.equal((await db.sql(`SELECT * FROM ${table}`)).length, 0, `${what}: ${table}`);
          }
        }
        // What the failures left is an empty target that takes the backup.
        const file = path.join(root, 'good.gz');
        await writeFile(file, gz(standard()));
        const ok = await restore(dir, file, { database: engine, url });
        assert.equal(ok.stdout, DONE('{"bundles":1,"events":1,"users":1}'), ok.stderr);
      } finally {
        await db.close();
      }
    }
  });

  test('targets that already hold an instance are refused before anything is read', async (t) => {
    const root = await tempDir();
    const file = path.join(root, 'b.gz');
    await writeFile(file, gz(standard()));

    // config.json in any form, even a directory.
    for (const make of [(p) => writeFile(p, ''), (p) => mkdir(p)]) {
      const dir = path.join(root, randomUUID());
      await mkdir(dir);
      await make(path.join(dir, 'config.json'));
      const r = await restore(dir, file);
      assert.equal(r.stderr.split('\n')[0], 'Error: 请选择新的数据目录；恢复不会覆盖已有实例');
      assert.equal(existsSync(path.join(dir, 'sync.sqlite')), false);
    }
    // The database kind and its URL.
    const none = path.join(root, 'none');
    assert.equal((await restore(none, file, { database: 'postgres' })).stderr.split('\n')[0], 'Error: 请填写 PostgreSQL 连接串');
    assert.equal((await restore(none, file, { database: 'SQLite' })).stderr.split('\n')[0], 'Error: 数据库只支持 sqlite / postgres');
    assert.equal(existsSync(none), false);
    // A missing file fails after the database was opened; the empty target stays usable.
    const missing = await restore(none, path.join(root, 'absent.gz'));
    assert.equal(
      missing.stderr,
      `Error: failed to read from file \`${path.join(root, 'absent.gz')}\`\n\nCaused by:\n    No such file or directory (os error 2)\n`,
    );
    assert.ok(existsSync(path.join(none, 'sync.sqlite')));
    assert.equal((await restore(none, file)).status, 0);

    // A database that holds users, even with config.json gone.
    await writeFile(path.join(root, 'again.gz'), gz(standard()));
    const rm = await import('node:fs/promises');
    await rm.rm(path.join(none, 'config.json'));
    const full = await restore(none, path.join(root, 'again.gz'));
    assert.equal(full.stderr.split('\n')[0], 'Error: 恢复目标必须为空数据库；请使用新的数据目录或新的 PostgreSQL 数据库');

    if (!pgSkip) {
      const url = await pgTestDatabase(t);
      const first = await restore(path.join(root, 'pg1'), file, { database: 'postgres', url });
      assert.equal(first.status, 0, first.stderr);
      const second = await restore(path.join(root, 'pg2'), file, { database: 'postgres', url });
      assert.equal(second.stderr.split('\n')[0], 'Error: 恢复目标必须为空数据库；请使用新的数据目录或新的 PostgreSQL 数据库');
      assert.equal(existsSync(path.join(root, 'pg2', 'config.json')), false);
    }
  });
});
