// How the server is installed: `make install` into a staging DESTDIR (the binary, the systemd
// unit with its hardening, the service user's entry; `systemd-analyze verify` reads the unit
// without a complaint), what scripts/install-deps installs for `make run` and for `make test`,
// and what `make run` tells the terminal.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { chmod, copyFile, cp, mkdir, readFile, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import { promisify } from 'node:util';

import { openEngine } from './lib/db.mjs';
import { freePort, requireBinary, tempDirsForSuite, waitForPort } from './lib/harness.mjs';

const SOURCE = process.env.KORVEL_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..');
const tempDir = tempDirsForSuite();
const run = promisify(execFile);

// The tested binary stands in for the release build, which `-o build` keeps make from building.
async function install(destdir, vars = []) {
  await run('make', ['-s', '-C', SOURCE, '-o', 'build', 'install', `DESTDIR=${destdir}`, `BINARY=${requireBinary()}`, ...vars]);
}

// The unit's keys of one section, each with the values it is given.
function section(unit, name) {
  const keys = {};
  let current = null;
  for (const line of unit.split('\n')) {
    const header = /^\[(.+)\]$/.exec(line);
    if (header) current = header[1];
    else if (current === name && /^\w+=/.test(line)) {
      const [key, ...value] = line.split('=');
      (keys[key] ??= []).push(value.join('='));
    }
  }
  return keys;
}

// verify with the staging directory as root: the unit's ExecStart is found there, and the
// system's own units (the targets it is ordered against) are copied beside it.
async function verify(root, unitFile) {
  await cp('/usr/lib/systemd/system', path.join(root, 'usr/lib/systemd/system'), { recursive: true });
  return run('systemd-analyze', ['verify', `--root=${root}`, unitFile]).then(
    ({ stdout, stderr }) => ({ status: 0, stdout, stderr }),
    (error) => ({ status: error.code, stdout: error.stdout, stderr: error.stderr }),
  );
}

describe('make install', () => {
  test('installs the binary, a hardened unit for the data directory, and its user', async () => {
    const root = await tempDir();
    await install(root);
    const bin = path.join(root, 'usr/local/bin/korvel-sync-server');
    const unitFile = path.join(root, 'usr/local/lib/systemd/system/korvel-sync.service');
    assert.equal((await stat(bin)).mode & 0o777, 0o755);
    assert.equal((await stat(unitFile)).mode & 0o777, 0o644);
    assert.match((await run(bin, ['--version'])).stdout, /^korvel-sync-server 0\.1\.0\n$/);

    const service = section(await readFile(unitFile, 'utf8'), 'Service');
    assert.deepEqual(service.ExecStart, ['/usr/local/bin/korvel-sync-server --data-dir /var/lib/korvel-sync run']);
    for (const [key, value] of Object.entries({
      User: 'korvel-sync',
      NoNewPrivileges: 'yes',
      ProtectSystem: 'strict',
      ReadWritePaths: '/var/lib/korvel-sync',
      PrivateTmp: 'yes',
      Restart: 'on-failure',
      StateDirectory: 'korvel-sync',
    })) {
      assert.deepEqual(service[key], [value], key);
    }
    assert.deepEqual(section(await readFile(unitFile, 'utf8'), 'Install').WantedBy, ['multi-user.target']);
    const sysusers = await readFile(path.join(root, 'usr/local/lib/sysusers.d/korvel-sync.conf'), 'utf8');
    assert.match(sysusers, /^u korvel-sync - "[^"]+" \/var\/lib\/korvel-sync$/m);

    assert.deepEqual(await verify(root, unitFile), { status: 0, stdout: '', stderr: '' });
  });

  test('PREFIX moves the binary, and ExecStart with it; the unit goes where systemd looks', async () => {
    const root = await tempDir();
    await install(root, ['PREFIX=/opt/korvel']);
    const unitFile = path.join(root, 'etc/systemd/system/korvel-sync.service');
    assert.ok((await stat(path.join(root, 'etc/sysusers.d/korvel-sync.conf'))).isFile());
    const service = section(await readFile(unitFile, 'utf8'), 'Service');
    assert.deepEqual(service.ExecStart, ['/opt/korvel/bin/korvel-sync-server --data-dir /var/lib/korvel-sync run']);
    assert.ok((await stat(path.join(root, 'opt/korvel/bin/korvel-sync-server'))).isFile());
    assert.deepEqual(await verify(root, unitFile), { status: 0, stdout: '', stderr: '' });
  });
});

// The script in a copy of the tree on a machine where nothing is installed yet: dpkg-query knows
// no package, and apt-get, sudo and npm only write down how they were called.
async function installDepsOnFreshMachine(args) {
  const root = await tempDir();
  await mkdir(path.join(root, 'scripts'));
  await copyFile(path.join(SOURCE, 'scripts/install-deps'), path.join(root, 'scripts/install-deps'));
  await mkdir(path.join(root, 'tests/e2e'), { recursive: true });
  await writeFile(path.join(root, 'tests/e2e/package-lock.json'), '{}');
  const shims = path.join(root, 'shims');
  const calls = path.join(root, 'calls');
  await mkdir(shims);
  const shim = async (name, body) => {
    await writeFile(path.join(shims, name), `#!/bin/sh\n${body}\n`);
    await chmod(path.join(shims, name), 0o755);
  };
  await shim('dpkg-query', 'exit 1');
  await shim('apt-get', `echo "apt-get $*" >> '${calls}'`);
  await shim('npm', `echo "npm $*" >> '${calls}'`);
  await shim('sudo', '"$@"');
  await writeFile(calls, '');
  await run(path.join(root, 'scripts/install-deps'), args, { env: { ...process.env, PATH: `${shims}:${process.env.PATH}` } });
  const lines = (await readFile(calls, 'utf8')).split('\n').filter(Boolean);
  const install = lines.find((l) => l.startsWith('apt-get install'));
  return {
    packages: install ? install.split(' ').filter((w) => w && !w.startsWith('-')).slice(2) : [],
    npm: lines.filter((l) => l.startsWith('npm')),
  };
}

const TEST_TOOLS = ['chromium', 'postgresql', 'clang', 'nodejs', 'googletest', 'libgtest-dev', 'libbenchmark-dev', 'fonts-wqy-microhei', 'systemd'];

describe('scripts/install-deps', () => {
  test('for `make run` only what building and running need; for `make test` the test tools too', async () => {
    const runOnly = await installDepsOnFreshMachine(['--run']);
    for (const p of ['build-essential', 'cmake', 'libboost1.81-dev', 'libpq-dev', 'libcli11-dev']) {
      assert.ok(runOnly.packages.includes(p), `run needs ${p}`);
    }
    assert.deepEqual(TEST_TOOLS.filter((p) => runOnly.packages.includes(p)), [], 'no test tool for `make run`');
    assert.deepEqual(runOnly.npm, [], 'no browser driver for `make run`');

    const everything = await installDepsOnFreshMachine([]);
    assert.deepEqual(TEST_TOOLS.filter((p) => !everything.packages.includes(p)), []);
    for (const p of runOnly.packages) assert.ok(everything.packages.includes(p), `test needs ${p} too`);
    assert.deepEqual(everything.npm, ['npm ci --no-audit --no-fund --silent']);
  });
});

describe('make run', () => {
  test('says where a configured instance listens, from its config.json', async () => {
    const dir = await tempDir();
    const db = await openEngine('sqlite', dir);
    const port = await freePort();
    await db.writeConfig(port, { public_url: `http://127.0.0.1:${port}/` });
    // The tested binary's build stands in for the release build; `-o build` skips building it.
    const make = spawn('make', ['-s', '-C', SOURCE, '-o', 'build', 'run', `DATA_DIR=${dir}`, `RELEASE_DIR=${path.dirname(requireBinary())}`], {
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const out = [];
    make.stdout.on('data', (c) => out.push(c));
    make.stderr.on('data', (c) => out.push(c));
    const exited = new Promise((resolve) => make.on('close', (status, signal) => resolve({ status, signal })));
    try {
      await waitForPort(port, { exited }).catch((error) => {
        error.message += `\n${Buffer.concat(out).toString('utf8')}`;
        throw error;
      });
      assert.equal(
        Buffer.concat(out).toString('utf8'),
        `service: listening on http://127.0.0.1:${port} — the console is http://127.0.0.1:${port}/admin\n`,
      );
    } finally {
      // make and the server it started, together.
      if (make.exitCode === null && make.signalCode === null) process.kill(-make.pid, 'SIGTERM');
      await exited;
      await db.close();
    }
  });
});
