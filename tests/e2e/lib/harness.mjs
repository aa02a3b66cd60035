// Shared helpers of the end-to-end suites: they drive the real binary (path in KORVEL_BIN) in
// its own temporary data directory over real loopback sockets.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after } from 'node:test';

import { call } from './api_client.mjs';
import { openEngine } from './db.mjs';

export const BIN = process.env.KORVEL_BIN;

export function requireBinary() {
  if (!BIN) throw new Error('KORVEL_BIN is not set; run the suites through ctest');
  return BIN;
}

// A fresh empty directory; remove it with removeDir when the test is done.
export async function makeTempDir(prefix = 'korvel-e2e-') {
  return mkdtemp(path.join(os.tmpdir(), prefix));
}

// A fresh, empty data directory; join a name onto it for one that does not exist yet.
export async function makeDataDir() {
  return makeTempDir();
}

export async function removeDir(dir) {
  await rm(dir, { recursive: true, force: true });
}

// For a suite's top level: returns `tempDir(prefix?)`, which makes a fresh empty directory that
// is removed when the suite ends.
//   const tempDir = tempDirsForSuite();
//   const dir = await tempDir();
export function tempDirsForSuite() {
  const dirs = [];
  after(async () => {
    for (const dir of dirs) await removeDir(dir);
  });
  return async (prefix) => {
    const dir = await makeTempDir(prefix);
    dirs.push(dir);
    return dir;
  };
}

// config.json as the program writes it: every member in its order with its default;
// `overrides` replace members in place.
export function writtenSettings(overrides = {}) {
  return {
    listen: '127.0.0.1:8787',
    public_url: 'http://127.0.0.1:8787',
    database: 'sqlite',
    database_url: '',
    registration: false,
    backup_enabled: true,
    backup_hours: 12,
    backup_days: 60,
    backup_max_mb: 2048,
    audit_days: 90,
    quota_mb: 75,
    tls_cert: '',
    tls_key: '',
    ...overrides,
  };
}

// A loopback port that was free a moment ago.
export function freePort(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, host, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The environment of a child: ours, with `env` merged in; a value of undefined removes a variable.
function childEnv(env = {}) {
  const merged = { ...process.env };
  for (const [key, value] of Object.entries(env)) {
    if (value === undefined) delete merged[key];
    else merged[key] = String(value);
  }
  return merged;
}

function collect(child) {
  const out = [];
  const err = [];
  child.stdout.on('data', (chunk) => out.push(chunk));
  child.stderr.on('data', (chunk) => err.push(chunk));
  return {
    stdout: () => Buffer.concat(out).toString('utf8'),
    stderr: () => Buffer.concat(err).toString('utf8'),
  };
}

// Runs the binary to its end. Resolves {status, signal, stdout, stderr}; `stdin` is written and
// closed (nothing given: closed at once). `timeoutMs` only guards against a hang.
export function runBinary(args, { env, stdin, cwd, timeoutMs = 60_000 } = {}) {
  const bin = requireBinary();
  return new Promise((resolve, reject) => {
    const child = spawn(bin, args, { env: childEnv(env), cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    const output = collect(child);
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${path.basename(bin)} ${args.join(' ')} did not end within ${timeoutMs} ms\n${output.stderr()}`));
    }, timeoutMs);
    child.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout: output.stdout(), stderr: output.stderr() });
    });
    child.stdin.on('error', () => {}); // the child may exit before reading its input
    if (stdin !== undefined) child.stdin.write(stdin);
    child.stdin.end();
  });
}

// Whether a TCP connection to host:port succeeds now.
export function answers(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Resolves once a TCP connection to host:port succeeds; rejects when `exited` settles first or
// the deadline passes.
export async function waitForPort(port, { host = '127.0.0.1', timeoutMs = 30_000, exited } = {}) {
  const deadline = Date.now() + timeoutMs;
  let ended = false;
  exited?.then(() => {
    ended = true;
  });
  while (true) {
    if (ended) throw new Error(`the process ended before ${host}:${port} answered`);
    if (await answers(port, host)) return;
    if (Date.now() > deadline) throw new Error(`${host}:${port} did not answer within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Starts the binary as a long-running server and waits until `port` answers (when given).
// `launcher` is a command that execs the binary in its own place, such as
// ['prlimit', '--nofile=1024:1024'] (the child's pid is then the binary's).
// Returns {child, stdout(), stderr(), exited, stop(signal)}; `exited` resolves {status, signal}.
export async function startServer(args, { env, cwd, port, host = '127.0.0.1', timeoutMs = 30_000, stdin, launcher = [] } = {}) {
  const bin = requireBinary();
  const [command, ...argv] = [...launcher, bin, ...args];
  const child = spawn(command, argv, { env: childEnv(env), cwd, stdio: ['pipe', 'pipe', 'pipe'] });
  const output = collect(child);
  const exited = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (status, signal) => resolve({ status, signal }));
  });
  child.stdin.on('error', () => {});
  if (stdin !== undefined) child.stdin.write(stdin);
  child.stdin.end();

  const server = {
    child,
    exited,
    stdout: output.stdout,
    stderr: output.stderr,
    // Sends `signal` and resolves {status, signal} once the process has ended; it is killed when
    // it has not ended within `timeoutMs`.
    async stop(signal = 'SIGTERM', { timeoutMs: stopTimeout = 30_000 } = {}) {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      const timer = setTimeout(() => child.kill('SIGKILL'), stopTimeout);
      try {
        return await exited;
      } finally {
        clearTimeout(timer);
      }
    },
  };
  if (port !== undefined) {
    try {
      await waitForPort(port, { host, timeoutMs, exited });
    } catch (error) {
      await server.stop('SIGKILL');
      error.message += `\nstderr:\n${output.stderr()}`;
      throw error;
    }
  }
  return server;
}

// `run` on `engine` (see openEngine in db.mjs) in a fresh data directory on a free port of
// `host`, once the port answers (`env` merged into the child's environment, as for
// startServer, and so is `launcher`). `config` is merged into the settings; a function
// (port, dataDir) → object (or its promise) gives it when it depends on them. Resolves null when
// engine is postgres and no PostgreSQL server is available. Returns
// {engine, db, port, dataDir, server, call, post, stop}:
//   call(method, path, options)  a request to it (see call in api_client.mjs)
//   post(path, json, options)    the same for a POST of `json`
//   stop()                       ends the process with SIGTERM, drops the suite's database,
//                                removes the directory and resolves the process's {status, signal}
export async function startService(engine, config = {}, { host = '127.0.0.1', env, launcher } = {}) {
  const dataDir = await makeDataDir();
  let db = null;
  try {
    db = await openEngine(engine, dataDir);
    if (!db) {
      await removeDir(dataDir);
      return null;
    }
    const port = await freePort(host);
    await db.writeConfig(port, typeof config === 'function' ? await config(port, dataDir) : config);
    const server = await startServer(['--data-dir', dataDir, 'run'], { port, host, env, launcher });
    return {
      engine,
      db,
      port,
      dataDir,
      server,
      call: (method, path, options = {}) => call(port, method, path, { host, ...options }),
      post: (path, json, options = {}) => call(port, 'POST', path, { host, json, ...options }),
      async stop() {
        const ended = await server.stop('SIGTERM');
        await db.close();
        await removeDir(dataDir);
        return ended;
      },
    };
  } catch (error) {
    await db?.close();
    await removeDir(dataDir);
    throw error;
  }
}

// The names of the service log files under <dataDir>/logs, sorted.
export async function logFiles(dataDir) {
  try {
    const names = await readdir(path.join(dataDir, 'logs'));
    return names.filter((n) => /^service\..*\.jsonl$/.test(n)).sort();
  } catch (error) {
    if (error.code === 'ENOENT') return [];
    throw error;
  }
}

// Every log line of the data directory's log files, parsed, in file and line order.
export async function readLogLines(dataDir) {
  const lines = [];
  for (const name of await logFiles(dataDir)) {
    const text = await readFile(path.join(dataDir, 'logs', name), 'utf8');
    for (const line of text.split('\n')) {
      if (line !== '') lines.push(JSON.parse(line));
    }
  }
  return lines;
}

// Sets or clears a file's immutable flag (`chattr +i` / `-i`): a directory that even root cannot
// write to. False where chattr is refused (not root, or a file system without the flag).
export function chattr(flag, dir) {
  try {
    execFileSync('chattr', [flag, dir], { stdio: 'pipe' });
    return true;
  } catch {
    return false;
  }
}
