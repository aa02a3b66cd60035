// Start and stop of `run`: an orderly stop on SIGTERM or SIGINT that lets a request in flight
// finish, the listener failures with their exact reports, and a database that cannot be opened.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFile, truncate, writeFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';

import { openEngine, pgServerUrl } from './lib/db.mjs';
import { freePort, readLogLines, runBinary, startServer, tempDirsForSuite } from './lib/harness.mjs';
import { h1, makeCertificate } from './lib/http_client.mjs';

const dataDir = tempDirsForSuite();

// Holds SQLite's write lock from a second process until release() is called.
async function holdWriteLock(file) {
  // -bail: a lock that could not be taken ends the helper instead of pretending to hold it.
  const child = spawn('sqlite3', ['-bail', '-cmd', '.timeout 15000', file], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  const locked = new Promise((resolve, reject) => {
    child.stdout.on('data', (c) => {
      out += c;
      if (out.includes('locked')) resolve();
    });
    child.on('exit', () => reject(new Error(`sqlite3 ended early: ${out}`)));
  });
  child.stdin.write("BEGIN IMMEDIATE;\nUPDATE kr_meta SET value=value WHERE key='admin_lock';\nSELECT 'locked';\n");
  await locked;
  const ended = new Promise((resolve) => child.on('close', resolve));
  return {
    async release() {
      child.stdin.end('COMMIT;\n.quit\n');
      await ended;
    },
  };
}

async function serviceOn(engine, extra = {}) {
  const dir = await dataDir();
  const db = await openEngine(engine, dir);
  const port = await freePort();
  await db.writeConfig(port, extra);
  return { dir, db, port };
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

describe('orderly stop', () => {
  // The request's session needs its last_seen written, and that write waits for the lock held
  // by another process: the request stays in flight until the test lets it go.
  for (const signals of [['SIGTERM'], ['SIGINT'], ['SIGINT', 'SIGINT']]) {
    test(`${signals.join(' then ')} with a request in flight: answered, then exit 0`, async () => {
      const { dir, db, port } = await serviceOn('sqlite');
      const server = await startServer(['--data-dir', dir, 'run'], { port });
      try {
        const user = await db.seedUser({ name: 'busy' });
        const now = Math.floor(Date.now() / 1000);
        const session = await db.seedSession({ userId: user.id, lastSeen: now - 3600 });
        const lock = await holdWriteLock(path.join(dir, 'sync.sqlite'));
        const order = [];
        const reply = h1(port, { path: '/api/v1/nowhere', headers: { authorization: `Bearer ${session.token}` } }).then((r) => {
          order.push('reply');
          return r;
        });
        const exited = server.exited.then((e) => {
          order.push('exit');
          return e;
        });
        await sleep(500); // let the request reach the lock; the order below does not depend on it
        for (const signal of signals) {
          server.child.kill(signal);
          await sleep(200);
        }
        assert.deepEqual(order, [], 'nothing ends while the request is held');
        await lock.release();
        const r = await reply;
        assert.equal(r.status, 404);
        assert.deepEqual(r.json(), { error: '接口不存在' });
        assert.deepEqual(await exited, { status: 0, signal: null }, server.stderr());
        assert.deepEqual(order, ['reply', 'exit']);
        assert.equal(server.stderr(), '');
      } finally {
        await server.stop('SIGKILL');
        await db.close();
      }
    });
  }

  test('an idle keep-alive connection does not hold up the stop', async () => {
    const { dir, db, port } = await serviceOn('sqlite');
    const server = await startServer(['--data-dir', dir, 'run'], { port });
    const socket = net.connect({ port, host: '127.0.0.1' });
    await new Promise((r) => socket.once('connect', r));
    socket.write('GET /healthz HTTP/1.1\r\nhost: x\r\n\r\n');
    await new Promise((r) => socket.once('data', r));
    const closed = new Promise((r) => socket.once('close', r));
    socket.on('error', () => {});
    assert.deepEqual(await server.stop('SIGTERM'), { status: 0, signal: null });
    await closed;
    await db.close();
  });

  test('IPv6 listen address: bound as IPv6 and logged in brackets', async () => {
    const dir = await dataDir();
    const db = await openEngine('sqlite', dir);
    const port = await freePort('::1');
    await db.writeConfig(port, { listen: `[::1]:${port}`, public_url: `http://[::1]:${port}` });
    const server = await startServer(['--data-dir', dir, 'run'], { port, host: '::1' });
    try {
      const ok = await new Promise((resolve, reject) => {
        const s = net.connect({ port, host: '::1' }, () => {
          s.end(`GET /healthz HTTP/1.1\r\nhost: [::1]:${port}\r\nconnection: close\r\n\r\n`);
        });
        let data = '';
        s.on('data', (c) => (data += c));
        s.on('end', () => resolve(data));
        s.on('error', reject);
      });
      assert.match(ok, /^HTTP\/1\.1 200 /);
    } finally {
      assert.deepEqual(await server.stop('SIGTERM'), { status: 0, signal: null });
      await db.close();
    }
    const started = (await readLogLines(dir)).find((l) => l.fields?.message === 'service started');
    assert.deepEqual(started.fields, { message: 'service started', listen: `[::1]:${port}`, database: 'sqlite' });
    assert.equal(started.target, 'korvel_sync_server');
  });
});

describe('start-up failures', () => {
  test('listener failures: exact reports, exit 1, after "service started"', async () => {
    const dir0 = await dataDir();
    const { cert, key } = await makeCertificate(dir0, 'a');
    const other = await makeCertificate(dir0, 'b');
    const twoKeys = path.join(dir0, 'two-keys.pem');
    await writeFile(twoKeys, (await readFile(key, 'utf8')) + (await readFile(other.key, 'utf8')));
    const missing = path.join(dir0, 'missing-cert.pem');

    const busy = net.createServer();
    const busyPort = await new Promise((r) => busy.listen(0, '127.0.0.1', () => r(busy.address().port)));
    try {
      const cases = [
        {
          what: 'port in use',
          port: busyPort,
          extra: {},
          stderr: `Error: failed to listen on \`127.0.0.1:${busyPort}\`\n\nCaused by:\n    Address already in use (os error 98)\n`,
        },
        {
          what: 'missing certificate file',
          extra: { tls_cert: missing, tls_key: key },
          stderr: `Error: failed to read from file \`${missing}\`\n\nCaused by:\n    No such file or directory (os error 2)\n`,
        },
        { what: 'two private keys', extra: { tls_cert: cert, tls_key: twoKeys }, stderr: 'Error: private key format not supported\n' },
        { what: 'no private key', extra: { tls_cert: cert, tls_key: cert }, stderr: 'Error: private key format not supported\n' },
        { what: "another certificate's key", extra: { tls_cert: cert, tls_key: other.key }, stderr: 'Error: key values mismatch\n' },
      ];
      await Promise.all(
        cases.map(async (c) => {
          const dir = await dataDir();
          const db = await openEngine('sqlite', dir);
          const port = c.port ?? (await freePort());
          await db.writeConfig(port, c.extra);
          const r = await runBinary(['--data-dir', dir, 'run']);
          assert.equal(r.status, 1, `${c.what}: ${r.stderr}`);
          assert.equal(r.stderr, c.stderr, c.what);
          assert.equal(r.stdout, '', c.what);
          const started = (await readLogLines(dir)).filter((l) => l.fields?.message === 'service started');
          assert.equal(started.length, 1, `${c.what}: "service started" logged before the listener failed`);
          assert.equal(started[0].fields.listen, `127.0.0.1:${port}`);
        }),
      );
    } finally {
      busy.close();
    }
  });

  test('a database that cannot be opened: 打开服务数据库失败 with its cause, no "service started"', async () => {
    const cases = [
      {
        what: 'SQLite file that is not a database',
        engine: 'sqlite',
        prepare: (dir) => writeFile(path.join(dir, 'sync.sqlite'), 'this is not a database file, only text\n'.repeat(200)),
      },
    ];
    // Nothing listens there: refused connections are retried until the pool's acquire time-out.
    cases.push({ what: 'PostgreSQL port that is closed', engine: 'postgres', url: `postgresql://postgres@127.0.0.1:${await freePort()}/korvel` });
    const server = pgServerUrl();
    if (server) {
      cases.push({
        what: 'PostgreSQL database that does not exist',
        engine: 'postgres',
        url: server.replace(/\/postgres\?/, '/korvel_e2e_no_such_db?'),
      });
    }
    await Promise.all(
      cases.map(async (c) => {
        const dir = await dataDir();
        const port = await freePort();
        const config = {
          listen: `127.0.0.1:${port}`,
          public_url: `http://127.0.0.1:${port}`,
          database: c.engine,
          ...(c.url ? { database_url: c.url } : {}),
        };
        await writeFile(path.join(dir, 'config.json'), JSON.stringify(config));
        await c.prepare?.(dir);
        const r = await runBinary(['--data-dir', dir, 'run']);
        assert.equal(r.status, 1, `${c.what}: ${r.stderr}`);
        assert.match(r.stderr, /^Error: 打开服务数据库失败\n\nCaused by:\n {4}\S/, c.what);
        const lines = await readLogLines(dir);
        assert.ok(!lines.some((l) => l.fields?.message === 'service started'), `${c.what}: no "service started"`);
      }),
    );
  });
});

describe('fatal signals', () => {
  test('the log ends with a line naming the signal, then the process dies of it', async () => {
    const cases = [
      {
        what: "SQLite's shared-memory file cut to nothing under it (a real SIGBUS)",
        signal: 'SIGBUS',
        provoke: async ({ dir, port }) => {
          await truncate(path.join(dir, 'sync.sqlite-shm'), 0);
          // A login reads the users table through the mapped index.
          const body = JSON.stringify({ name: 'nobody', password: 'whatever1' });
          await h1(port, { method: 'POST', path: '/api/v1/auth/login', headers: { 'content-type': 'application/json' }, body }).catch(() => {});
        },
      },
      { what: 'SIGSEGV sent from outside', signal: 'SIGSEGV', provoke: async ({ server }) => server.child.kill('SIGSEGV') },
      { what: 'SIGABRT sent from outside', signal: 'SIGABRT', provoke: async ({ server }) => server.child.kill('SIGABRT') },
    ];
    for (const c of cases) {
      const { dir, port } = await serviceOn('sqlite');
      const server = await startServer(['--data-dir', dir, 'run'], { port });
      assert.equal((await h1(port, { path: '/healthz' })).status, 200, c.what);
      const timer = setTimeout(() => server.child.kill('SIGKILL'), 30_000);
      await c.provoke({ dir, port, server });
      const ended = await server.exited;
      clearTimeout(timer);
      // Under the sanitizers their report follows and ends the process with status 1.
      assert.ok(ended.signal === c.signal || ended.status === 1, `${c.what}: ${JSON.stringify(ended)}`);
      const lines = await readLogLines(dir);
      const last = lines.at(-1);
      assert.deepEqual(last.fields, { message: 'fatal signal', signal: c.signal }, c.what);
      assert.equal(last.level, 'ERROR', c.what);
      assert.equal(last.target, 'korvel_sync_server', c.what);
      assert.match(last.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$/, c.what);
    }
  });
});
