// Start-up recovery of an interrupted initialization, and the crash hook that interrupts one at
// each step of the two-phase creation: every next start ends complete or cleanly unconfigured.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { call } from './lib/api_client.mjs';
import { pgSkipReason, pgTestDatabase, pgText, sqliteText } from './lib/db.mjs';
import { answers, freePort, runBinary, startServer, tempDirsForSuite, writtenSettings } from './lib/harness.mjs';

const SETUP_PORT = 8788;

const tempDir = tempDirsForSuite();
const pgSkip = pgSkipReason() ?? false;

// Runs SQL on the instance's database, whichever engine it is.
function query(instance, sql) {
  if (instance.url) return pgText(instance.url, sql);
  return sqliteText(path.join(instance.dir, 'sync.sqlite'), sql);
}

const file = (instance, name) => path.join(instance.dir, name);

// A data directory and, for PostgreSQL, a database of its own; `port` is the service's.
async function newInstance(t, engine) {
  const dir = await tempDir();
  const port = await freePort();
  return { dir, port, url: engine === 'postgres' ? await pgTestDatabase(t) : null };
}

function initArgs(instance) {
  const args = ['--data-dir', instance.dir, 'init', '--listen', `127.0.0.1:${instance.port}`, '--public-url', `http://127.0.0.1:${instance.port}`];
  if (instance.url) args.push('--database', 'postgres');
  return args;
}

// The environment of init for the instance, with the test build's hooks in `hooks`.
function initEnv(instance, hooks = {}) {
  return { KORVEL_DATABASE_URL: instance.url ?? undefined, KORVEL_TEST_CRASH_AT: undefined, KORVEL_TEST_FAIL_AT: undefined, KORVEL_TEST_PAUSE_AT: undefined, ...hooks };
}

// init, killed by the test build's crash hook at `step` (or run to its end without one).
async function initUntil(instance, step) {
  return runBinary(initArgs(instance), { stdin: 'secret-pass\n', env: initEnv(instance, { KORVEL_TEST_CRASH_AT: step }) });
}

// Starts `run` and tells which came up: the service on its port or the setup page.
async function startRun(instance) {
  const server = await startServer(['--data-dir', instance.dir, 'run']);
  let ended = false;
  server.exited.then(() => {
    ended = true;
  });
  const deadline = Date.now() + 30_000;
  while (Date.now() < deadline && !ended) {
    if (await answers(instance.port)) return { server, came: 'service' };
    if (await answers(SETUP_PORT)) return { server, came: 'setup' };
    await new Promise((r) => setTimeout(r, 50));
  }
  await server.stop('SIGKILL');
  throw new Error(`neither the service nor the setup page came up:\n${server.stderr()}`);
}

function postSetup(token, config) {
  const json = { token, name: 'admin', password: 'secret-pass', config };
  return call(SETUP_PORT, 'POST', '/setup', { json, headers: { 'Content-Type': 'application/json' } });
}

// The settings init writes for the instance.
function configOf(instance) {
  return writtenSettings({
    listen: `127.0.0.1:${instance.port}`,
    public_url: `http://127.0.0.1:${instance.port}`,
    database: instance.url ? 'postgres' : 'sqlite',
    database_url: instance.url ?? '',
  });
}

// A complete instance: settings, one administrator, no pending record, a service that answers.
async function assertComplete(instance, { config = configOf(instance) } = {}) {
  assert.equal(readFileSync(file(instance, 'config.json'), 'utf8'), JSON.stringify(config, null, 2));
  assert.equal(statSync(file(instance, 'config.json')).mode & 0o777, 0o600);
  assert.ok(!existsSync(file(instance, 'initialization.pending')));
  assert.equal(await query(instance, "SELECT COUNT(*) FROM kr_users WHERE role='admin'"), '1');
  const health = await call(instance.port, 'GET', '/healthz');
  assert.equal(health.status, 200);
}

// A clean unconfigured instance: no settings, no record, no account; a setup then completes it.
async function assertCleanThenSetUp(instance, run) {
  assert.ok(!existsSync(file(instance, 'config.json')));
  assert.ok(!existsSync(file(instance, 'initialization.pending')));
  assert.equal(await query(instance, 'SELECT COUNT(*) FROM kr_users'), '0');
  const token = readFileSync(file(instance, 'setup-token.txt'), 'utf8');
  const reply = await postSetup(token, configOf(instance));
  assert.equal(reply.status, 200, reply.text);
  const deadline = Date.now() + 30_000;
  while (!(await answers(instance.port))) {
    assert.ok(Date.now() < deadline, `the service did not start after setup:\n${run.server.stderr()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  await assertComplete(instance);
}

describe('start-up recovery', () => {
  test('a record whose marker the database holds completes the instance', async (t) => {
    const instance = await newInstance(t, 'sqlite');
    assert.equal((await initUntil(instance, 'committed')).signal, 'SIGKILL');
    assert.ok(existsSync(file(instance, 'initialization.pending')));
    assert.ok(!existsSync(file(instance, 'config.json')));
    const run = await startRun(instance);
    try {
      assert.equal(run.came, 'service');
      await assertComplete(instance);
    } finally {
      assert.deepEqual(await run.server.stop('SIGTERM'), { status: 0, signal: null });
    }
  });

  test('with config.json already there the record is only removed', async (t) => {
    const instance = await newInstance(t, 'sqlite');
    assert.equal((await initUntil(instance, 'committed')).signal, 'SIGKILL');
    // Settings that differ from the record's, to see which ones the service starts with.
    const other = { ...instance, port: await freePort() };
    const settings = JSON.stringify(configOf(other), null, 2);
    writeFileSync(file(instance, 'config.json'), settings, { mode: 0o600 });
    const run = await startRun(other);
    try {
      assert.equal(run.came, 'service');
      await assertComplete(other, { config: configOf(other) });
      assert.equal(readFileSync(file(instance, 'config.json'), 'utf8'), settings);
    } finally {
      await run.server.stop('SIGTERM');
    }
  });

  for (const engine of ['sqlite', 'postgres']) {
    test(`on ${engine} a record whose marker the database does not hold is discarded`, { skip: engine === 'postgres' && pgSkip }, async (t) => {
      const instance = await newInstance(t, engine);
      assert.equal((await initUntil(instance, 'committed')).signal, 'SIGKILL');
      await query(instance, "UPDATE kr_meta SET value='another-attempt' WHERE key='bootstrap_marker'");
      await query(instance, 'DELETE FROM kr_users');
      const run = await startRun(instance);
      try {
        assert.equal(run.came, 'setup');
        assert.ok(!existsSync(file(instance, 'initialization.pending')));
        assert.ok(!existsSync(file(instance, 'config.json')));
      } finally {
        assert.deepEqual(await run.server.stop('SIGINT'), { status: 0, signal: null });
      }
    });
  }

  test('an unreadable record stops every start and stays; a directory in its place is ignored', async (t) => {
    const cases = [
      ['', 'Error: EOF while parsing a value at line 1 column 0\n'],
      ['{}', 'Error: missing field `config` at line 1 column 2\n'],
      ['{"config":{},"marker":1}', 'Error: invalid type: integer `1`, expected a string at line 1 column 23\n'],
    ];
    for (const [content, stderr] of cases) {
      const instance = await newInstance(t, 'sqlite');
      writeFileSync(file(instance, 'initialization.pending'), content);
      for (let start = 0; start < 2; start++) {
        const r = await runBinary(['--data-dir', instance.dir, 'run']);
        assert.deepEqual([r.status, r.stderr], [1, stderr], JSON.stringify(content));
      }
      assert.equal(readFileSync(file(instance, 'initialization.pending'), 'utf8'), content);
    }

    const instance = await newInstance(t, 'sqlite');
    mkdirSync(file(instance, 'initialization.pending'));
    const run = await startRun(instance);
    try {
      assert.equal(run.came, 'setup');
      assert.ok(statSync(file(instance, 'initialization.pending')).isDirectory());
    } finally {
      await run.server.stop('SIGTERM');
    }
  });
});

// Where the crash hook can stop init, and what the next start must make of it.
const crashSteps = [
  ['database-opened', 'setup'],
  ['pending-written', 'setup'],
  ['before-commit', 'setup'],
  ['committed', 'service'],
  ['config-saved', 'service'],
];

describe('a crash at each step of the creation', () => {
  for (const engine of ['sqlite', 'postgres']) {
    for (const [step, outcome] of crashSteps) {
      test(`on ${engine} at ${step} the next start ends ${outcome === 'service' ? 'complete' : 'unconfigured'}`, { skip: engine === 'postgres' && pgSkip }, async (t) => {
        const instance = await newInstance(t, engine);
        const crashed = await initUntil(instance, step);
        assert.deepEqual([crashed.status, crashed.signal], [null, 'SIGKILL'], crashed.stderr);
        const run = await startRun(instance);
        try {
          assert.equal(run.came, outcome);
          if (outcome === 'service') await assertComplete(instance);
          else await assertCleanThenSetUp(instance, run);
        } finally {
          assert.deepEqual(await run.server.stop('SIGTERM'), { status: 0, signal: null });
        }
      });
    }
  }
});

const PROMPT = '请输入管理员密码并回车（非交互安装可使用标准输入）：\n';

// Where the fault hook makes the commit fail, and what the next start must make of it: a commit
// that did not go through leaves a record that is discarded, one that went through a record
// that completes the instance.
const commitFaults = [
  ['commit', 'setup'],
  ['after-commit', 'service'],
];

describe('a commit reported failed', () => {
  for (const engine of ['sqlite', 'postgres']) {
    for (const [step, outcome] of commitFaults) {
      test(`on ${engine} at ${step} keeps the record and the next start ends ${outcome === 'service' ? 'complete' : 'unconfigured'}`, { skip: engine === 'postgres' && pgSkip }, async (t) => {
        const instance = await newInstance(t, engine);
        const failed = await runBinary(initArgs(instance), { stdin: 'secret-pass\n', env: initEnv(instance, { KORVEL_TEST_FAIL_AT: step }) });
        assert.deepEqual([failed.status, failed.stderr], [1, `${PROMPT}Error: test fault at ${step}\n`]);
        assert.ok(existsSync(file(instance, 'initialization.pending')));
        assert.ok(!existsSync(file(instance, 'config.json')));
        const run = await startRun(instance);
        try {
          assert.equal(run.came, outcome);
          if (outcome === 'service') await assertComplete(instance);
          else await assertCleanThenSetUp(instance, run);
        } finally {
          assert.deepEqual(await run.server.stop('SIGTERM'), { status: 0, signal: null });
        }
      });
    }
  }
});

// init stopped by the test build's pause hook at the steps listed; `resume()` lets it go on,
// `paused()` resolves once it has stopped (again).
async function pausedInit(instance, steps, { admin = 'admin' } = {}) {
  const args = [...initArgs(instance), '--admin', admin];
  const proc = await startServer(args, { stdin: 'secret-pass\n', env: initEnv(instance, { KORVEL_TEST_PAUSE_AT: steps.join(',') }) });
  const state = () => {
    try {
      return readFileSync(`/proc/${proc.child.pid}/stat`, 'utf8').split(') ').at(-1)[0];
    } catch {
      return null;
    }
  };
  let ended = false;
  proc.exited.then(() => {
    ended = true;
  });
  return {
    async paused() {
      const deadline = Date.now() + 30_000;
      while (state() !== 'T') {
        assert.ok(!ended, `init ended instead of pausing:\n${proc.stderr()}`);
        assert.ok(Date.now() < deadline, 'init did not pause');
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    resume: () => proc.child.kill('SIGCONT'),
    async result() {
      const { status, signal } = await proc.exited;
      return { status, signal, stdout: proc.stdout(), stderr: proc.stderr() };
    },
    kill: () => proc.stop('SIGKILL'),
  };
}

describe('two initializations of one data directory', () => {
  test('the one that fails leaves the record of the one that committed', async (t) => {
    const instance = await newInstance(t, 'sqlite');
    const loser = await pausedInit(instance, ['pending-written'], { admin: 'loser' });
    try {
      await loser.paused();
      // The winner writes its record over the loser's, commits, and dies before config.json.
      assert.equal((await initUntil(instance, 'committed')).signal, 'SIGKILL');
      const record = readFileSync(file(instance, 'initialization.pending'), 'utf8');
      loser.resume();
      const r = await loser.result();
      assert.deepEqual([r.status, r.stderr], [1, `${PROMPT}Error: 数据库已有账号，不能重复初始化；已有实例请保留配置后启动\n`]);
      assert.equal(readFileSync(file(instance, 'initialization.pending'), 'utf8'), record);
    } finally {
      await loser.kill();
    }
    const run = await startRun(instance);
    try {
      assert.equal(run.came, 'service');
      await assertComplete(instance);
      assert.equal(await query(instance, 'SELECT name FROM kr_users'), 'admin');
    } finally {
      assert.deepEqual(await run.server.stop('SIGTERM'), { status: 0, signal: null });
    }
  });

  test('the one that succeeds finds its record already taken away and still succeeds', async (t) => {
    const instance = await newInstance(t, 'sqlite');
    const winner = await pausedInit(instance, ['pending-written', 'config-saved']);
    let loser = null;
    try {
      await winner.paused();
      loser = await pausedInit(instance, ['pending-written'], { admin: 'loser' });
      await loser.paused();
      // The loser's record is on disk now; the winner commits and saves config.json over it.
      winner.resume();
      await winner.paused();
      assert.ok(existsSync(file(instance, 'config.json')));
      // The loser fails on the winner's account and removes its own record.
      loser.resume();
      const lost = await loser.result();
      assert.deepEqual([lost.status, lost.stderr], [1, `${PROMPT}Error: 数据库已有账号，不能重复初始化；已有实例请保留配置后启动\n`]);
      assert.ok(!existsSync(file(instance, 'initialization.pending')));
      winner.resume();
      const won = await winner.result();
      assert.deepEqual([won.status, won.stderr, won.stdout], [0, PROMPT, `初始化完成：http://127.0.0.1:${instance.port}/admin\n`]);
    } finally {
      await loser?.kill();
      await winner.kill();
    }
    const run = await startRun(instance);
    try {
      assert.equal(run.came, 'service');
      await assertComplete(instance);
    } finally {
      assert.deepEqual(await run.server.stop('SIGTERM'), { status: 0, signal: null });
    }
  });
});
