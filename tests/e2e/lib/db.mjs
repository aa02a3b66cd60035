// Database helpers of the end-to-end suites: one small API over both engines.
//
//   const db = await openEngine('sqlite' | 'postgres', dataDir);
//   if (!db) -> PostgreSQL is not available here (skip the test, see pgSkipReason()); under
//               CI=true openEngine throws instead.
//   db.engine                       'sqlite' | 'postgres'
//   db.url                          the PostgreSQL URL of this suite's own database (postgres only)
//   await db.writeConfig(port, extra?)   writes <dataDir>/config.json for 127.0.0.1:port on this
//                                   engine; `extra` members are merged in (e.g. tls_cert/tls_key);
//                                   on SQLite also an empty sync.sqlite when there is none, which
//                                   `run` needs (it does not make a missing database anew)
//   db.configFor(port, extra?)      the same object without writing it
//   await db.sql(text, params?)     runs one statement, returns the rows as an array of objects
//                                   ($1, $2, ... placeholders; params are quoted as SQL literals,
//                                   numbers and null as is). The schema must exist: start `run`
//                                   once (it creates it) before seeding.
//   await db.seedUser({id?, name?, role?, status?, ...})   inserts a kr_users row, returns it
//   await db.seedSession({userId, token?, expires?, lastSeen?, ...})  inserts a kr_sessions row
//                                   with token_hash = sha256 hex of the 43-character token;
//                                   returns {id, token, ...row}
//   await db.close()                drops the suite's PostgreSQL database
//
// Lower level: createPgDatabase() → URL or null, pgTestDatabase(t) → URL dropped after test t,
// pgSql(url, text) and sqliteSql(file, text) → rows as objects, pgText(url, text) and
// sqliteText(file, text) → the command line tool's trimmed text, newToken(), tokenHash(token),
// sqlLiteral(value).
import { execFile } from 'node:child_process';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';

const isCI = process.env.CI === 'true';

function run(cmd, args, input) {
  return new Promise((resolve, reject) => {
    const child = execFile(cmd, args, { maxBuffer: 64 * 1024 * 1024 }, (error, stdout, stderr) => {
      if (error) {
        error.message += `\n${stderr}`;
        reject(error);
      } else resolve(stdout);
    });
    if (input !== undefined) child.stdin.end(input);
  });
}

// The URL of the throw-away PostgreSQL server, or null when it is not running.
export function pgServerUrl() {
  const dir = process.env.KORVEL_TEST_PG_DIR;
  const file = dir ? path.join(dir, 'url') : null;
  if (!file || !existsSync(file)) {
    if (isCI) throw new Error('PostgreSQL test server missing (KORVEL_TEST_PG_DIR/url), and CI needs it');
    return null;
  }
  return readFileSync(file, 'utf8').trim();
}

// Why the PostgreSQL half is skipped, or null when it runs. Under CI=true it always runs, so a
// missing server fails its tests (in createPgDatabase) instead of skipping them.
export function pgSkipReason() {
  if (isCI) return null;
  return pgServerUrl() === null ? 'PostgreSQL test server not available (no $KORVEL_TEST_PG_DIR/url)' : null;
}

// The URLs have an empty host (postgresql://postgres@/postgres?host=/dir&port=n), which the URL
// class refuses, so the database name is swapped as text.
const urlParts = /^(postgres(?:ql)?:\/\/[^/?]*\/)([^?]*)(\?.*)?$/;

function withDatabase(url, name) {
  const m = urlParts.exec(url);
  if (!m) throw new Error(`unexpected PostgreSQL URL ${url}`);
  return `${m[1]}${name}${m[3] ?? ''}`;
}

function databaseName(url) {
  return urlParts.exec(url)?.[2] ?? '';
}

// A fresh empty database on the test server; its URL, or null when there is no server.
export async function createPgDatabase() {
  const server = pgServerUrl();
  if (server === null) return null;
  const name = `e2e_${randomBytes(6).toString('hex')}`;
  await run('psql', [server, '-v', 'ON_ERROR_STOP=1', '-qAtc', `CREATE DATABASE ${name}`]);
  return withDatabase(server, name);
}

export async function dropPgDatabase(url) {
  const name = databaseName(url);
  if (!/^e2e_[0-9a-f]+$/.test(name)) return;
  await run('psql', [withDatabase(url, 'postgres'), '-qAtc', `DROP DATABASE IF EXISTS ${name} WITH (FORCE)`]);
}

// A fresh database for the test `t`, dropped when it ends. Only for tests that pgSkipReason()
// did not skip: a missing server fails the test.
export async function pgTestDatabase(t) {
  const url = await createPgDatabase();
  if (url === null) throw new Error('PostgreSQL test server missing (KORVEL_TEST_PG_DIR/url)');
  t.after(() => dropPgDatabase(url));
  return url;
}

export function sqlLiteral(value) {
  if (value === null || value === undefined) return 'NULL';
  if (typeof value === 'number' || typeof value === 'bigint') return String(value);
  if (typeof value === 'boolean') return value ? '1' : '0';
  return `'${String(value).replaceAll("'", "''")}'`;
}

function bind(text, params = []) {
  return text.replace(/\$(\d+)/g, (_, n) => {
    const i = Number(n) - 1;
    if (i >= params.length) throw new Error(`no parameter for $${n}`);
    return sqlLiteral(params[i]);
  });
}

// Rows of one statement on a PostgreSQL URL, as objects.
export async function pgSql(url, text) {
  const trimmed = text.trim().replace(/;$/, '');
  const returnsRows = /^\s*(select|with)\b/i.test(trimmed) || /\breturning\b/i.test(trimmed);
  if (!returnsRows) {
    await run('psql', [url, '-v', 'ON_ERROR_STOP=1', '-qAt'], `${trimmed};\n`);
    return [];
  }
  const wrapped = /^\s*(select|with)\b/i.test(trimmed)
    ? `SELECT coalesce(json_agg(t), '[]'::json) FROM (${trimmed}) t`
    : `WITH t AS (${trimmed}) SELECT coalesce(json_agg(t), '[]'::json) FROM t`;
  const out = await run('psql', [url, '-v', 'ON_ERROR_STOP=1', '-qAt'], `${wrapped};\n`);
  return JSON.parse(out.trim() || '[]');
}

// What psql prints for one statement, unaligned and without headings, trimmed: one row a line,
// columns joined by "|".
export async function pgText(url, text) {
  return (await run('psql', ['-X', '-q', '-t', '-A', '-v', 'ON_ERROR_STOP=1', url, '-c', text])).trim();
}

// What sqlite3 prints for one statement in its default list mode, trimmed.
export async function sqliteText(file, text) {
  return (await run('sqlite3', [file, text])).trim();
}

// Rows of one statement on an SQLite file, as objects.
export async function sqliteSql(file, text) {
  const out = await run('sqlite3', ['-bail', '-json', '-cmd', '.timeout 15000', file], `${text.trim().replace(/;$/, '')};\n`);
  return out.trim() === '' ? [] : JSON.parse(out);
}

// A session token as the service hands them out: 43 URL-safe characters.
export function newToken() {
  return randomBytes(32).toString('base64url');
}

export function tokenHash(token) {
  return createHash('sha256').update(token, 'utf8').digest('hex');
}

// Opens the database API of a suite on `engine` for `dataDir`; null when engine is postgres and
// no PostgreSQL server is available (throws under CI=true).
export async function openEngine(engine, dataDir) {
  let url = null;
  if (engine === 'postgres') {
    url = await createPgDatabase();
    if (url === null) return null;
  } else if (engine !== 'sqlite') {
    throw new Error(`unknown engine ${engine}`);
  }
  const file = path.join(dataDir, 'sync.sqlite');
  const now = () => Math.floor(Date.now() / 1000);

  const db = {
    engine,
    url,
    dataDir,
    sql(text, params) {
      const bound = bind(text, params);
      return engine === 'postgres' ? pgSql(url, bound) : sqliteSql(file, bound);
    },
    configFor(port, extra = {}) {
      const config = { listen: `127.0.0.1:${port}`, public_url: `http://127.0.0.1:${port}`, database: engine };
      if (engine === 'postgres') config.database_url = url;
      return { ...config, ...extra };
    },
    async writeConfig(port, extra = {}) {
      const config = db.configFor(port, extra);
      await writeFile(path.join(dataDir, 'config.json'), JSON.stringify(config, null, 2));
      // `run` does not make a missing SQLite database anew; an empty file is a new database.
      if (config.database === 'sqlite') await writeFile(file, '', { flag: 'a' });
      return config;
    },
    async seedUser(fields = {}) {
      const id = fields.id ?? randomUUID();
      const name = fields.name ?? `user_${id.slice(0, 8)}`;
      const row = {
        id,
        name,
        name_key: fields.name_key ?? name.toLowerCase(),
        email: fields.email ?? '',
        pass: fields.pass ?? 'not-a-hash',
        role: fields.role ?? 'user',
        status: fields.status ?? 'active',
        created: fields.created ?? now(),
        revision: fields.revision ?? 0,
        key_generation: fields.key_generation ?? 0,
        envelope: fields.envelope ?? '',
      };
      const cols = Object.keys(row);
      await db.sql(
        `INSERT INTO kr_users(${cols.join(',')}) VALUES (${cols.map((_, i) => `$${i + 1}`).join(',')})`,
        Object.values(row),
      );
      return row;
    },
    async seedSession(fields = {}) {
      if (!fields.userId) throw new Error('seedSession needs userId');
      const token = fields.token ?? newToken();
      const t = now();
      const row = {
        id: fields.id ?? randomUUID(),
        user_id: fields.userId,
        device_id: fields.deviceId ?? randomUUID(),
        device_name: fields.deviceName ?? 'e2e device',
        client_kind: fields.clientKind ?? 'web',
        token_hash: tokenHash(token),
        created: fields.created ?? t,
        last_seen: fields.lastSeen ?? t,
        expires: fields.expires ?? t + 30 * 86400,
      };
      const cols = Object.keys(row);
      await db.sql(
        `INSERT INTO kr_sessions(${cols.join(',')}) VALUES (${cols.map((_, i) => `$${i + 1}`).join(',')})`,
        Object.values(row),
      );
      return { ...row, token };
    },
    async close() {
      if (url) await dropPgDatabase(url).catch(() => {});
    },
  };
  return db;
}
