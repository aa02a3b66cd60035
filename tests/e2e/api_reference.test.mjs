// The walk-through of docs/API.md, run as written: its shell blocks, in order, in one bash with
// -e and pipefail, with curl against a real instance on SQLite and PostgreSQL. A reply the
// reference misstates stops the walk (every step checks its status).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { pgSkipReason } from './lib/db.mjs';
import { startService, tempDirsForSuite } from './lib/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const REFERENCE = path.join(process.env.KORVEL_SOURCE_DIR ?? path.join(here, '..', '..'), 'docs', 'API.md');

// The ```sh blocks of the section "## Walk-through", in order.
async function walkThrough() {
  const text = await readFile(REFERENCE, 'utf8');
  const start = text.indexOf('\n## Walk-through\n');
  assert.ok(start >= 0, 'docs/API.md has a walk-through');
  const next = text.indexOf('\n## ', start + 1);
  const section = text.slice(start, next < 0 ? undefined : next);
  const blocks = [...section.matchAll(/^```sh\n([\s\S]*?)^```$/gm)].map((m) => m[1]);
  assert.ok(blocks.length >= 5, `walk-through blocks: ${blocks.length}`);
  return blocks;
}

function runBash(script, { cwd, env }) {
  return new Promise((resolve, reject) => {
    const child = spawn('bash', ['-euo', 'pipefail', '-c', script], { cwd, env: { ...process.env, ...env } });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => (stdout += c));
    child.stderr.on('data', (c) => (stderr += c));
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stdout, stderr }));
  });
}

const tempDir = tempDirsForSuite();

for (const { engine, skip } of [
  { engine: 'sqlite', skip: false },
  { engine: 'postgres', skip: pgSkipReason() ?? false },
]) {
  describe(`the reference's walk-through on ${engine}`, { skip }, () => {
    let svc;
    before(async () => {
      svc = await startService(engine, { registration: true });
    });
    after(async () => {
      await svc?.stop();
    });

    test('runs as written', async () => {
      const blocks = await walkThrough();
      const cwd = await tempDir();
      const run = await runBash(blocks.join('\n'), { cwd, env: { BASE: `http://127.0.0.1:${svc.port}` } });
      assert.equal(run.status, 0, `walk-through failed\nstdout:\n${run.stdout}\nstderr:\n${run.stderr}`);
      // What the text says the steps print.
      for (const line of ['"registration":true', '{"generation":1,"ok":true}', 'etag: "1"', '304', '409 {"error":"云端版本已变化，请重新下载合并","generation":2}', '401']) {
        assert.ok(run.stdout.includes(line), `the walk prints ${line}\n${run.stdout}`);
      }
      // The walk left what it says: three uploads and a conflict of alice's, one device gone.
      const [alice] = await svc.db.sql("SELECT id, key_generation FROM kr_users WHERE name='alice'");
      assert.equal(Number(alice.key_generation), 1);
      const actions = (await svc.db.sql('SELECT action FROM kr_events WHERE user_id=$1', [alice.id])).map((r) => r.action);
      assert.equal(actions.filter((a) => a === 'upload').length, 3, actions.join());
      assert.equal(actions.filter((a) => a === 'conflict').length, 1, actions.join());
      assert.deepEqual(await svc.db.sql('SELECT id FROM kr_sessions WHERE user_id=$1', [alice.id]), []);
    });
  });
}
