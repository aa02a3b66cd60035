import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';

import { pgSkipReason, pgTestDatabase, pgText } from './lib/db.mjs';
import { runBinary, tempDirsForSuite } from './lib/harness.mjs';

const tempDir = tempDirsForSuite();
// The PostgreSQL case skips where there is no test server, except under CI.
const pgSkip = pgSkipReason() ?? false;

describe('check', () => {
  test('a fresh SQLite instance gets its database and passes', async () => {
    const dir = await tempDir();
    await writeFile(path.join(dir, 'config.json'), '{"listen": "127.0.0.1:8787"}');
    const r = await runBinary(['--data-dir', dir, 'check']);
    assert.equal(r.stderr, '');
    assert.equal(r.stdout, '配置与 sqlite 数据库正常\n');
    assert.equal(r.status, 0);
    assert.ok(existsSync(path.join(dir, 'sync.sqlite')));

    const again = await runBinary(['check', '--data-dir', dir]);
    assert.equal(again.stdout, '配置与 sqlite 数据库正常\n');
    assert.equal(again.status, 0);
  });

  test('settings that cannot be loaded fail before anything is created', async () => {
    const cases = [
      {
        name: 'no config.json',
        config: null,
        error: (dir) =>
          `Error: 数据目录 ${dir} 中找不到 config.json；可用 --data-dir 指定其他数据目录\n\nCaused by:\n` +
          `    0: failed to read from file \`${dir}/config.json\`\n    1: No such file or directory (os error 2)\n`,
      },
      {
        name: 'config.json a directory',
        config: 'directory',
        error: (dir) => `Error: failed to read from file \`${dir}/config.json\`\n\nCaused by:\n    Is a directory (os error 21)\n`,
      },
      { name: 'backup_hours 0', config: '{"backup_hours": 0}', error: () => 'Error: 备份、记录保留或配额超出允许范围\n' },
    ];
    for (const c of cases) {
      const root = await tempDir();
      const dir = c.config === null ? path.join(root, 'never-configured') : root;
      if (c.config === 'directory') await mkdir(path.join(dir, 'config.json'));
      else if (c.config !== null) await writeFile(path.join(dir, 'config.json'), c.config);
      const r = await runBinary(['--data-dir', dir, 'check']);
      assert.equal(r.status, 1, c.name);
      assert.equal(r.stdout, '', c.name);
      assert.equal(r.stderr, c.error(dir), c.name);
      assert.equal(existsSync(path.join(root, c.config === null ? 'never-configured' : 'sync.sqlite')), false, c.name);
    }
  });

  test('a PostgreSQL instance passes, an old schema is migrated, a foreign version is refused', { skip: pgSkip }, async (t) => {
    const url = await pgTestDatabase(t);
    // Made by an older release: events without a source address.
    await pgText(url, "CREATE TABLE kr_events(id TEXT PRIMARY KEY, at BIGINT NOT NULL, user_id TEXT NOT NULL, device_id TEXT NOT NULL, action TEXT NOT NULL, namespace TEXT NOT NULL, status BIGINT NOT NULL, generation BIGINT NOT NULL, bytes BIGINT NOT NULL, detail TEXT NOT NULL)");
    await pgText(url, "INSERT INTO kr_events VALUES('e1', 1, 'u', 'd', 'upload', 'skins', 200, 1, 10, '')");
    const dir = await tempDir();
    await writeFile(path.join(dir, 'config.json'), JSON.stringify({ database: 'postgres', database_url: url }));

    const r = await runBinary(['--data-dir', dir, 'check']);
    assert.equal(r.stderr, '');
    assert.equal(r.stdout, '配置与 postgres 数据库正常\n');
    assert.equal(r.status, 0);
    assert.equal(await pgText(url, "SELECT source_ip || '|' || detail FROM kr_events WHERE id='e1'"), '|');
    assert.equal(await pgText(url, "SELECT string_agg(key || '=' || value, ',' ORDER BY key) FROM kr_meta"), 'admin_lock=0,version=1');
    assert.equal(existsSync(path.join(dir, 'sync.sqlite')), false);

    await pgText(url, "UPDATE kr_meta SET value='2' WHERE key='version'");
    const refused = await runBinary(['--data-dir', dir, 'check']);
    assert.equal(refused.status, 1);
    assert.equal(refused.stdout, '');
    assert.equal(refused.stderr.split('\n')[0], 'Error: 数据库版本不受支持：2');
  });
});
