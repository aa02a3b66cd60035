// The first-run setup server on 127.0.0.1:8788: its files, the refusals of POST /setup in their
// order, and a full setup that hands over to the service in the same process.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';

import { call } from './lib/api_client.mjs';
import { pgSkipReason, pgTestDatabase, pgText, sqliteText } from './lib/db.mjs';
import { answers, freePort, readLogLines, runBinary, startServer, tempDirsForSuite, waitForPort } from './lib/harness.mjs';
import { rawExchange } from './lib/http_client.mjs';

const SETUP_PORT = 8788;
const ORIGIN = 'http://127.0.0.1:8788';
const SOURCE = process.env.KORVEL_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..');

const tempDir = tempDirsForSuite();
const pgSkip = pgSkipReason() ?? false;

// One request on its own connection, with exactly the headers given (Host only when named) and
// a body without a length; resolves {status, headers, body} with the body as text.
async function send({ method = 'POST', target = '/setup', headers = {}, body, port = SETUP_PORT }) {
  const reply = await call(port, method, target, { headers, body, chunked: true, setHost: false });
  return { status: reply.status, headers: reply.headers, body: reply.text };
}

// The request the setup page's script sends.
function pageRequest(token, { name = 'admin', password = 'secret-pass', config = {} } = {}) {
  const body = {
    token,
    name,
    password,
    config: {
      database: 'sqlite',
      database_url: '',
      listen: '127.0.0.1:8787',
      public_url: 'http://127.0.0.1:8787',
      backup_hours: 12,
      backup_days: 60,
      ...config,
    },
  };
  return { headers: { Host: '127.0.0.1:8788', Origin: ORIGIN, 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
}

async function startWizard(dir) {
  const server = await startServer(['--data-dir', dir, 'run'], { port: SETUP_PORT });
  const token = readFileSync(path.join(dir, 'setup-token.txt'), 'utf8');
  return { server, token };
}

describe('setup server', () => {
  test('serves its three files, refuses other paths and methods, and writes a fresh token', async () => {
    const dir = path.join(await tempDir(), 'fresh');
    const { server, token } = await startWizard(dir);
    try {
      assert.match(token, /^[A-Za-z0-9_-]{43}$/);
      assert.equal(statSync(path.join(dir, 'setup-token.txt')).mode & 0o777, 0o600);
      assert.equal(statSync(dir).mode & 0o777, 0o700);

      const files = [
        ['/', 'setup.html', 'text/html; charset=utf-8'],
        ['/setup.js', 'setup.js', 'text/javascript; charset=utf-8'],
        ['/app.css', 'app.css', 'text/css; charset=utf-8'],
      ];
      for (const [target, file, type] of files) {
        const r = await send({ method: 'GET', target });
        assert.equal(r.status, 200, target);
        assert.equal(r.headers['content-type'], type, target);
        assert.equal(r.body, readFileSync(path.join(SOURCE, 'assets', file), 'utf8'), target);
        // The setup server adds none of the service's security headers.
        assert.equal(r.headers['content-security-policy'], undefined, target);
      }
      assert.equal(Buffer.byteLength((await send({ method: 'GET', target: '/app.css' })).body), statSync(path.join(SOURCE, 'assets', 'app.css')).size);

      const head = await send({ method: 'HEAD', target: '/' });
      assert.equal(head.status, 200);
      assert.equal(head.body, '');
      assert.equal(Number(head.headers['content-length']), Buffer.byteLength(readFileSync(path.join(SOURCE, 'assets', 'setup.html'))));

      for (const [method, target, status] of [
        ['GET', '/setup', 405],
        ['POST', '/', 405],
        ['PUT', '/app.css', 405],
        ['GET', '/favicon.ico', 404],
        ['POST', '/setup/', 404],
      ]) {
        const r = await send({ method, target });
        assert.equal(r.status, status, `${method} ${target}`);
        assert.equal(r.body, '', `${method} ${target}`);
      }
    } finally {
      assert.deepEqual(await server.stop('SIGINT'), { status: 0, signal: null });
    }
    // Interrupted: no settings, and the token file stays for the tray.
    assert.ok(!existsSync(path.join(dir, 'config.json')));
    assert.equal(readFileSync(path.join(dir, 'setup-token.txt'), 'utf8'), token);

    const again = await startWizard(dir);
    try {
      assert.notEqual(again.token, token);
      const stale = await send(pageRequest(token));
      assert.equal(stale.status, 401);
      assert.deepEqual(JSON.parse(stale.body), { error: '初始化口令不正确' });
      // A chunked trailer past the head limit ends only its own connection, token or not.
      const [refused, ...more] = await rawExchange(
        { port: SETUP_PORT },
        `POST /setup HTTP/1.1\r\nhost: 127.0.0.1:8788\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nx-pad: ${'a'.repeat(65_534)}\r\n\r\n`,
      );
      assert.equal(refused.status, 431);
      assert.equal(more.length, 0);
      assert.equal((await send({ method: 'GET', target: '/' })).status, 200);
    } finally {
      await again.server.stop('SIGTERM');
    }
  });

  test('refuses in the body reader first, then by origin and host, then by token, then generically', async () => {
    const dir = await tempDir();
    const { server, token } = await startWizard(dir);
    const good = pageRequest(token);
    const json = { Host: '127.0.0.1:8788', 'Content-Type': 'application/json' };
    const evil = { Host: 'evil.example', Origin: 'http://evil.example' };
    const withConfig = (config, extra = {}) => JSON.stringify({ ...JSON.parse(good.body), ...extra, config: { ...JSON.parse(good.body).config, ...config } });
    const text = (s) => ({ type: 'text/plain; charset=utf-8', body: s });
    const error = (s) => ({ type: 'application/json', body: JSON.stringify({ error: s }) });
    const generic = error('初始化失败，请检查数据库连接、管理员信息及服务日志');
    try {
      const cases = [
        ['no content type, foreign origin', { ...evil }, good.body, 415, text('Expected request with `Content-Type: application/json`')],
        ['form content type', { ...evil, 'Content-Type': 'application/x-www-form-urlencoded' }, good.body, 415, text('Expected request with `Content-Type: application/json`')],
        ['20,000 bytes', { ...evil, 'Content-Type': 'application/json' }, ' '.repeat(20_000), 413, text('Failed to buffer the request body: length limit exceeded')],
        ['not JSON', { ...evil, 'Content-Type': 'application/json' }, '{"token":', 400, text('Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 9')],
        ['extra member inside config', { ...evil, 'Content-Type': 'application/json' }, withConfig({ comment: 'x' }), 422, null],
        ['localhost origin', { ...json, Origin: 'http://localhost:8788' }, good.body, 403, error('请从本机配置入口操作')],
        ['origin with a trailing slash', { ...json, Origin: `${ORIGIN}/` }, good.body, 403, error('请从本机配置入口操作')],
        ['empty origin', { ...json, Origin: '' }, good.body, 403, error('请从本机配置入口操作')],
        ['no Host header', { 'Content-Type': 'application/json', Origin: ORIGIN }, good.body, 403, error('请从本机配置入口操作')],
        ['page opened as localhost', { 'Content-Type': 'application/json', Host: 'localhost:8788' }, good.body, 403, error('请从本机配置入口操作')],
        ['wrong token', json, JSON.stringify({ ...JSON.parse(good.body), token: `${token}x` }), 401, error('初始化口令不正确')],
        ['backup_hours 0', json, withConfig({ backup_hours: 0 }), 400, generic],
        ['one-character name', json, JSON.stringify({ ...JSON.parse(good.body), name: 'a' }), 400, generic],
        ['seven-character password', json, JSON.stringify({ ...JSON.parse(good.body), password: 'seven77' }), 400, generic],
      ];
      for (const [name, headers, body, status, expected] of cases) {
        const r = await send({ headers, body });
        assert.equal(r.status, status, name);
        if (expected) {
          assert.equal(r.headers['content-type'], expected.type, name);
          assert.equal(r.body, expected.body, name);
        } else {
          assert.match(r.body, /^Failed to deserialize the JSON body into the target type: config: unknown field `comment`, expected one of `listen`/, name);
        }
      }
      // Nothing of the refused attempts stays behind but the prepared database.
      assert.ok(!existsSync(path.join(dir, 'config.json')));
      assert.ok(!existsSync(path.join(dir, 'initialization.pending')));
    } finally {
      assert.deepEqual(await server.stop('SIGTERM'), { status: 0, signal: null });
    }
    const lines = await readLogLines(dir);
    assert.ok(lines.some((l) => l.fields.message === '初次配置：http://127.0.0.1:8788，口令位于数据目录 setup-token.txt' && l.target === 'korvel_sync_server::setup'));
    const failures = lines.filter((l) => l.fields.message === 'setup failed');
    assert.deepEqual(
      failures.map((l) => [l.level, l.target, l.fields.error]),
      [
        ['ERROR', 'korvel_sync_server::setup', '备份、记录保留或配额超出允许范围'],
        ['ERROR', 'korvel_sync_server::setup', '用户名须为 2–20 位中文、字母、数字或下划线'],
        ['ERROR', 'korvel_sync_server::setup', '密码须为 8–128 位'],
      ],
    );
    const logText = readFileSync(path.join(dir, 'logs', (await import('node:fs')).readdirSync(path.join(dir, 'logs'))[0]), 'utf8');
    assert.ok(!logText.includes(token) && !logText.includes('secret-pass'), 'no token or password in the log');
  });

  test('a stop request while it listens ends the process cleanly every time', async () => {
    // Dropped where it stands, the server leaves an accept pending at exit; repeat to catch a
    // teardown that trips over it.
    for (let i = 0; i < 10; i++) {
      const dir = await tempDir();
      const { server } = await startWizard(dir);
      const ended = await server.stop(i % 2 ? 'SIGTERM' : 'SIGINT');
      assert.deepEqual([ended, server.stderr()], [{ status: 0, signal: null }, ''], `stop ${i}`);
    }
  });

  test('ends at once when its port is taken, after writing the token file', async () => {
    const blocker = net.createServer();
    await new Promise((resolve, reject) => {
      blocker.once('error', reject);
      blocker.listen(SETUP_PORT, '127.0.0.1', resolve);
    });
    try {
      const dir = await tempDir();
      const r = await runBinary(['--data-dir', dir, 'run']);
      assert.equal(r.status, 1);
      assert.equal(r.stderr, 'Error: failed to listen on `127.0.0.1:8788`\n\nCaused by:\n    Address already in use (os error 98)\n');
      assert.match(readFileSync(path.join(dir, 'setup-token.txt'), 'utf8'), /^[A-Za-z0-9_-]{43}$/);
    } finally {
      await new Promise((resolve) => blocker.close(resolve));
    }
  });
});

// Sends the page's request twice at once, checks the hand-over to the service and returns the
// service port.
async function fullSetup(dir, config) {
  const port = await freePort();
  const { server, token } = await startWizard(dir);
  try {
    const request = pageRequest(token, {
      name: ' 站长 ',
      config: { listen: `127.0.0.1:${port}`, public_url: `http://127.0.0.1:${port}/`, backup_hours: 6, backup_days: 30, ...config },
    });
    const replies = await Promise.all([send(request), send(request)]);
    replies.sort((a, b) => a.status - b.status);
    assert.equal(replies[0].status, 200);
    assert.equal(replies[0].headers['content-type'], 'application/json');
    assert.equal(replies[0].body, `{"ok":true,"url":"http://127.0.0.1:${port}"}`);
    assert.deepEqual([replies[1].status, replies[1].body], [409, '{"error":"已经初始化"}']);

    await waitForPort(port, { exited: server.exited });
    const health = await send({ method: 'GET', target: '/healthz', port, headers: { Host: `127.0.0.1:${port}` } });
    assert.equal(health.status, 200);
    assert.deepEqual(JSON.parse(health.body), { status: 'ok', version: '0.1.0' });
    assert.ok(!(await answers(SETUP_PORT)), 'the setup address no longer accepts connections');
    assert.ok(!existsSync(path.join(dir, 'setup-token.txt')));
    assert.ok(!existsSync(path.join(dir, 'initialization.pending')));
    const saved = JSON.parse(readFileSync(path.join(dir, 'config.json'), 'utf8'));
    assert.equal(saved.public_url, `http://127.0.0.1:${port}/`);
    assert.deepEqual([saved.backup_hours, saved.backup_days, saved.registration, saved.quota_mb], [6, 30, false, 75]);
  } finally {
    assert.deepEqual(await server.stop('SIGTERM'), { status: 0, signal: null });
  }
  const started = (await readLogLines(dir)).filter((l) => l.fields.message === 'service started');
  assert.equal(started.length, 1);
  assert.equal(started[0].fields.listen, `127.0.0.1:${port}`);
  return port;
}

describe('a full setup through the page request', () => {
  test('on SQLite hands over to the service in the same process', async () => {
    const dir = await tempDir();
    await fullSetup(dir, {});
    const row = await sqliteText(path.join(dir, 'sync.sqlite'), "SELECT name||'|'||role||'|'||status FROM kr_users");
    assert.equal(row, '站长|admin|active');
  });

  test('on PostgreSQL hands over to the service in the same process', { skip: pgSkip }, async (t) => {
    const url = await pgTestDatabase(t);
    const dir = await tempDir();
    await fullSetup(dir, { database: 'postgres', database_url: url });
    assert.equal(await pgText(url, "SELECT name||'|'||role FROM kr_users"), '站长|admin');
    assert.ok(!existsSync(path.join(dir, 'sync.sqlite')));
  });
});
