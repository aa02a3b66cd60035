// Instances with real data for the backup and restore suites: made by `init`, filled through the
// API (an administrator with a real password, a second user, a sync key, bundles, audit events),
// and the backup file read back as its lines.
//
//   const inst = await makeInstance(t, engine, tempDir, {settings})  → {dir, url, engine, db,
//       port, start(), stop(), call(), login(), fill()}; null when PostgreSQL is missing
//   backupLines(file)                → {bytes, lines: [parsed], text}
//   expectedLines(db)                → the lines the rows of db must give, as text
//   gz(lines)                        → a gzip Buffer of the lines joined with "\n" (+ final)
import assert from 'node:assert/strict';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after } from 'node:test';
import zlib from 'node:zlib';

import { call } from './api_client.mjs';
import { openEngine } from './db.mjs';
import { freePort, runBinary, startServer } from './harness.mjs';

export const ADMIN = 'boss_1';
export const PASSWORD = 'correct horse 1';

// Servers a failed test left running are killed when the suite ends.
const running = new Set();
after(async () => {
  for (const server of running) await server.stop('SIGKILL');
});

const b64 = (bytes) => Buffer.from(bytes).toString('base64');

export function bundleEnvelope(size) {
  const ciphertext = randomBytes(size);
  return {
    format_version: 1,
    nonce: b64(randomBytes(12)),
    ciphertext: b64(ciphertext),
    sha256: createHash('sha256').update(ciphertext).digest('hex'),
  };
}

export function keyEnvelope() {
  return {
    nonce: b64(randomBytes(12)),
    wrapped_key: b64(randomBytes(48)),
    kdf: { salt: b64(randomBytes(16)), name: 'argon2id', memory: 19456, iterations: 2 },
  };
}

// A new instance in a new directory under `root` (from tempDir()), with the settings `settings`
// written over what init made. PostgreSQL instances get a database of their own.
export async function makeInstance(engine, root, { settings = {}, env = {} } = {}) {
  const dir = path.join(root, `data-${randomUUID().slice(0, 8)}`);
  const db = await openEngine(engine, dir);
  if (!db) return null;
  const port = await freePort();
  const r = await runBinary(
    ['--data-dir', dir, 'init', '--admin', ADMIN, '--listen', `127.0.0.1:${port}`, '--public-url', `http://127.0.0.1:${port}`, '--database', engine],
    { stdin: `${PASSWORD}\n`, env: { KORVEL_DATABASE_URL: db.url ?? undefined } },
  );
  assert.equal(r.status, 0, r.stderr);
  await patchSettings(dir, { backup_enabled: false, ...settings });
  return instanceAt(dir, port, db, env);
}

export async function patchSettings(dir, changes) {
  const file = path.join(dir, 'config.json');
  const current = JSON.parse(await readFile(file, 'utf8'));
  await writeFile(file, JSON.stringify({ ...current, ...changes }, null, 2));
}

// The handle of an instance in `dir` whose config.json listens on `port`.
export function instanceAt(dir, port, db, env = {}) {
  let server = null;
  const inst = {
    dir,
    port,
    db,
    engine: db.engine,
    url: db.url,
    get server() {
      return server;
    },
    async start(extraEnv = {}) {
      server = await startServer(['--data-dir', dir, 'run'], { port, env: { ...env, ...extraEnv } });
      running.add(server);
      return server;
    },
    async stop(signal = 'SIGTERM') {
      const ended = await server.stop(signal);
      running.delete(server);
      server = null;
      return ended;
    },
    call: (method, p, options = {}) => call(port, method, p, options),
    async login(password = PASSWORD, identifier = ADMIN) {
      const reply = await call(port, 'POST', '/api/v1/auth/login', { json: { identifier, password, device_id: randomUUID() } });
      assert.equal(reply.status, 200, reply.text);
      return reply.json.session_token;
    },
    // An admin console session: {cookie} for the admin routes.
    async adminCookie(password = PASSWORD) {
      const reply = await call(port, 'POST', '/admin/api/login', { json: { identifier: ADMIN, password } });
      assert.equal(reply.status, 200, reply.text);
      const cookie = String(reply.headers['set-cookie']).split(';')[0];
      return cookie;
    },
    // Through the running service: a sync key and two bundles for the administrator, which also
    // leave audit events. Returns {token, bundles: {namespace: body text}}.
    async fill({ skinsBytes = 4096 } = {}) {
      const token = await inst.login();
      const put = (p, body, ifMatch) =>
        call(port, 'PUT', p, { token, headers: { 'if-match': ifMatch }, body: JSON.stringify(body) });
      const key = await put('/api/v1/sync/key-envelope', keyEnvelope(), '0');
      assert.equal(key.status, 200, key.text);
      const bundles = {};
      for (const [ns, size] of [['skins', skinsBytes], ['config', 700]]) {
        const reply = await put(`/api/v1/sync/bundles/${ns}`, bundleEnvelope(size), '0');
        assert.equal(reply.status, 200, reply.text);
        const down = await call(port, 'GET', `/api/v1/sync/bundles/${ns}`, { token });
        assert.equal(down.status, 200);
        bundles[ns] = down.text;
      }
      return { token, bundles };
    },
  };
  return inst;
}

export function backupLines(file) {
  const bytes = readFileSync(file);
  const text = zlib.gunzipSync(bytes).toString('utf8');
  const lines = text.split('\n');
  assert.equal(lines.pop(), '', 'the last line ends with a newline');
  return { bytes, text, lines: lines.map((l) => JSON.parse(l)) };
}

const USER = ['id', 'name', 'name_key', 'email', 'pass', 'role', 'status', 'created', 'revision', 'key_generation', 'envelope'];
const BUNDLE = ['user_id', 'namespace', 'generation', 'body', 'byte_size', 'device_id', 'updated'];
const EVENT = ['id', 'at', 'user_id', 'device_id', 'action', 'namespace', 'status', 'generation', 'bytes', 'detail', 'source_ip'];
const INTEGER = {
  User: new Set(['created', 'revision', 'key_generation']),
  Bundle: new Set(['generation', 'byte_size', 'updated']),
  Event: new Set(['at', 'status', 'generation', 'bytes']),
};

function line(type, fields, row) {
  const data = {};
  for (const f of fields) data[f] = INTEGER[type].has(f) ? Number(row[f]) : row[f];
  return JSON.stringify({ type, data });
}

// The User, Bundle and Event lines that the rows of `db` give, in backup order.
export async function expectedRowLines(db) {
  const users = await db.sql('SELECT * FROM kr_users ORDER BY id');
  const bundles = await db.sql('SELECT * FROM kr_bundles ORDER BY user_id,namespace');
  const events = await db.sql('SELECT * FROM kr_events ORDER BY at,id');
  return {
    users: users.length,
    bundles: bundles.length,
    events: events.length,
    lines: [
      ...users.map((r) => line('User', USER, r)),
      ...bundles.map((r) => line('Bundle', BUNDLE, r)),
      ...events.map((r) => line('Event', EVENT, r)),
    ],
  };
}

export function gz(lines, { finalNewline = true } = {}) {
  return zlib.gzipSync(Buffer.from(lines.join('\n') + (finalNewline ? '\n' : '')));
}
