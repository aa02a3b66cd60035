import assert from 'node:assert/strict';
import { existsSync, statSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';

import { logFiles, runBinary, tempDirsForSuite } from './lib/harness.mjs';

const tempDir = tempDirsForSuite();

function countReports(stderr) {
  return stderr.split('\n').filter((line) => line.startsWith('Error: ')).length;
}

describe('command line', () => {
  test('--version and -V print the name and version', async () => {
    for (const flag of ['--version', '-V']) {
      const r = await runBinary([flag]);
      assert.equal(r.status, 0);
      assert.equal(r.stdout, 'korvel-sync-server 0.1.0\n');
      assert.equal(r.stderr, '');
    }
  });

  test('--help lists the subcommands and the default data directory', async () => {
    const r = await runBinary(['--help']);
    assert.equal(r.status, 0);
    assert.equal(r.stderr, '');
    assert.match(r.stdout, /^Korvel独立同步服务（.+）\n/);
    assert.match(r.stdout, /--data-dir <DATA_DIR>\s+\[default: \/var\/lib\/korvel-sync\]/);
    let at = 0;
    for (const name of ['run', 'init', 'check', 'backup', 'restore', 'help']) {
      const found = r.stdout.indexOf(`\n  ${name}`, at);
      assert.ok(found > at, `${name} listed in order`);
      at = found;
    }
    assert.match(r.stdout, /\n  run +Start HTTP service; unconfigured instances open a local setup wizard on port 8788\n/);
    assert.equal((await runBinary(['help'])).stdout, r.stdout);
  });

  test('help init shows the init options with their defaults', async () => {
    const r = await runBinary(['help', 'init']);
    assert.equal(r.status, 0);
    assert.match(r.stdout, /^Initialize a fresh instance\. Password is read from stdin, never an argument\n/);
    for (const [option, value, fallback] of [
      ['--database', 'DATABASE', 'sqlite'],
      ['--database-url-env', 'DATABASE_URL_ENV', 'KORVEL_DATABASE_URL'],
      ['--listen', 'LISTEN', '127.0.0.1:8787'],
      ['--public-url', 'PUBLIC_URL', 'http://127.0.0.1:8787'],
      ['--admin', 'ADMIN', 'admin'],
    ]) {
      assert.ok(r.stdout.includes(`${option} <${value}>`), option);
      assert.ok(r.stdout.includes(`[default: ${fallback}]`), fallback);
    }
    assert.equal((await runBinary(['init', '--help'])).stdout, r.stdout);
  });

  test('usage errors exit 2 with the usage line and a hint on standard error', async () => {
    const cases = [
      ['start'],
      ['check', '--version'],
      ['check', '--listen', '127.0.0.1:9'],
      ['restore'],
      ['restore', ''],
      ['--data-dir', ''],
      ['--data-dir=', 'check'],
      ['backup', '--data-dir='],
      ['init', '--admin'],
      ['backup', 'extra'],
    ];
    for (const args of cases) {
      const r = await runBinary(args);
      const shown = JSON.stringify(args);
      assert.equal(r.status, 2, shown);
      assert.equal(r.stdout, '', shown);
      assert.match(r.stderr, /\nUsage: korvel-sync-server[^\n]*\n/, shown);
      assert.match(r.stderr, /--help/, shown);
      assert.equal(countReports(r.stderr), 0, shown);
    }
  });

  test('a failing command prints one error report and exits 1', async () => {
    const dataDir = path.join(await tempDir(), 'missing');
    const r = await runBinary(['check', '--data-dir', dataDir]);
    assert.equal(r.status, 1);
    assert.equal(r.stdout, '');
    assert.equal(countReports(r.stderr), 1, r.stderr);
    assert.match(r.stderr, /^Error: /);
    assert.ok(r.stderr.endsWith('\n'));
    assert.equal(existsSync(path.join(dataDir, 'logs')), false, 'check installs no logging');
  });

  test('run and the bare command line set up logging in the data directory, given before or after', async () => {
    const root = await tempDir();
    const cases = [
      { args: (d) => ['run', '--data-dir', d], name: 'after' },
      { args: (d) => ['--data-dir', d, 'run'], name: 'before' },
      { args: (d) => ['--data-dir', d], name: 'bare' },
    ];
    for (const c of cases) {
      const dataDir = path.join(root, c.name);
      await mkdir(dataDir);
      // Settings that cannot load make run end right after logging is set up.
      await writeFile(path.join(dataDir, 'config.json'), '{');
      const r = await runBinary(c.args(dataDir));
      assert.equal(r.status, 1, c.name);
      assert.equal(countReports(r.stderr), 1, r.stderr);
      assert.equal(statSync(path.join(dataDir, 'logs')).mode & 0o777, 0o700, c.name);
      const files = await logFiles(dataDir);
      assert.equal(files.length, 1, c.name);
      assert.match(files[0], /^service\.\d{4}-\d\d-\d\d\.jsonl$/);
    }
  });

  test('a relative data directory is taken from the working directory', async () => {
    const cwd = await tempDir();
    await mkdir(path.join(cwd, 'data'));
    await writeFile(path.join(cwd, 'data', 'config.json'), '{');
    const r = await runBinary(['--data-dir', './data/', 'run'], { cwd });
    assert.equal(r.status, 1);
    assert.equal((await logFiles(path.join(cwd, 'data'))).length, 1);
  });
});
