// Anyone may make the service write its request log: unknown paths are logged too, no session
// needed. A flood of long paths must not fill the disk that holds the database: the path in the
// "http" line is cut, and the log directory as a whole keeps to its budget (shortened for the
// suite through the test-only variable). Past the day's share of the budget the info lines are
// dropped and owned up to by one warning; the oldest files give way before the budget is passed.
// A normal client is answered during the flood.
//
// One source of requests (an IPv4 /24, an IPv6 /48) gets only its share of the day's "http"
// lines, so that a flood from one address leaves room for everyone else's; the service's own
// lines are written whatever the requests took. The method is cut as the path is.
import assert from 'node:assert/strict';
import { appendFile, mkdir, readdir, readFile, stat, writeFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { logFiles, readLogLines, startServer, startService } from './lib/harness.mjs';
import { eventually, h2, h2Session, rawExchange } from './lib/http_client.mjs';
import { assertServed } from './lib/hostile.mjs';

const BUDGET = 1_400_000;
const DAY_SHARE = Math.floor(BUDGET / 14);
const OLD_FILES = 13;
const OLD_FILE_BYTES = 104_000; // the thirteen hold more than thirteen shares: room must be made
const LOGGED_PATH_BYTES = 1024;
const CUT_MARK = '...[cut]';
// Under the request target limit, so that the path reaches the service and its log line.
const FLOOD_PATH = `/flood/${'%41'.repeat(2300)}`;
const FLOOD_REQUESTS = 1500; // some 1.7 MB of "http" lines even with the paths cut

function dayName(daysAgo) {
  const d = new Date(Date.now() - daysAgo * 86_400_000);
  return `service.${d.toISOString().slice(0, 10)}.jsonl`;
}

// Whole JSON lines of exactly `bytes` bytes.
function fillerText(bytes) {
  const line = (pad) =>
    `${JSON.stringify({ timestamp: '2026-01-01T00:00:00.000000Z', level: 'INFO', fields: { message: 'filler', pad: 'x'.repeat(pad) }, target: 'korvel_sync_server' })}\n`;
  const bare = line(0).length;
  let text = '';
  while (bytes - text.length >= 2 * (bare + 1000)) text += line(1000);
  return text + line(bytes - text.length - bare);
}

// Old files made before the service starts, so that they are older than the day's file.
async function writeOldFiles(dataDir) {
  const dir = path.join(dataDir, 'logs');
  await mkdir(dir, { recursive: true, mode: 0o700 });
  const names = [];
  for (let i = 0; i < OLD_FILES; ++i) {
    const name = dayName(40 - i);
    await writeFile(path.join(dir, name), fillerText(OLD_FILE_BYTES));
    names.push(name);
  }
  return names;
}

// What the log directory holds at one moment, read while the service writes and removes: the
// newest file is read first, so that each older one counted still existed when it was read and
// the sum never exceeds what the directory held at some instant.
async function logDirBytes(dataDir) {
  const dir = path.join(dataDir, 'logs');
  let total = 0;
  for (const name of (await readdir(dir)).sort().reverse()) {
    try {
      total += (await stat(path.join(dir, name))).size;
    } catch (error) {
      if (error.code !== 'ENOENT') throw error; // removed between the listing and the stat
    }
  }
  return total;
}

// `count` GETs of `target` over `clients` keep-alive connections (from the local address
// `from` when given); resolves the statuses seen.
async function flood(port, target, count, clients, from) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: clients, ...(from ? { localAddress: from } : {}) });
  const statuses = new Map();
  let next = 0;
  const one = () =>
    new Promise((resolve, reject) => {
      const req = http.get({ host: '127.0.0.1', port, path: target, agent }, (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      });
      req.on('error', reject);
    });
  await Promise.all(
    Array.from({ length: clients }, async () => {
      while (next < count) {
        ++next;
        const status = await one();
        statuses.set(status, (statuses.get(status) ?? 0) + 1);
      }
    }),
  );
  agent.destroy();
  return statuses;
}

describe('the request log under a flood of long paths', () => {
  let svc;
  let oldNames;
  before(async () => {
    svc = await startService(
      'sqlite',
      async (port, dataDir) => {
        oldNames = await writeOldFiles(dataDir);
        return {};
      },
      { env: { KORVEL_TEST_LOG_BUDGET_BYTES: BUDGET } },
    );
  });
  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });

  test('keeps the log directory within its budget, cuts the paths and owns up to what it dropped', async () => {
    assert.ok((await logDirBytes(svc.dataDir)) <= BUDGET, 'within the budget at the start');

    let largest = 0;
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        largest = Math.max(largest, await logDirBytes(svc.dataDir));
        await new Promise((r) => setTimeout(r, 20));
      }
    })();
    let warning;
    try {
      const flooding = flood(svc.port, FLOOD_PATH, FLOOD_REQUESTS, 8);
      await new Promise((r) => setTimeout(r, 200));
      await assertServed(svc, 'during the flood');
      const statuses = await flooding;
      await assertServed(svc, 'after the flood');
      // Without a session an unknown path is refused, and logged all the same.
      assert.deepEqual([...statuses.keys()], [401], `statuses: ${[...statuses]}`);
      assert.ok(largest <= BUDGET, `the log directory held ${largest} bytes, over the budget of ${BUDGET}`);

      warning = await eventually(
        async () =>
          (await readLogLines(svc.dataDir)).find(
            (l) => l.level === 'WARN' && l.fields?.message === 'log lines dropped over the log budget',
          ),
        { what: 'the warning about dropped lines', timeoutMs: 30_000 },
      );
    } finally {
      sampling = false;
      await sampler;
    }
    largest = Math.max(largest, await logDirBytes(svc.dataDir));
    assert.ok(largest <= BUDGET, `the log directory held ${largest} bytes, over the budget of ${BUDGET}`);

    // The source that lost the most is named once lines were held back before the writer saw
    // them: here the local client, which takes from the day's share only.
    const keys = Object.keys(warning.fields);
    assert.deepEqual(keys.slice(0, 4), ['message', 'lines', 'day_share_bytes', 'budget_bytes']);
    if (keys.length > 4) {
      assert.deepEqual(keys.slice(4), ['top_source', 'top_source_lines']);
      assert.equal(warning.fields.top_source, '127.0.0.1');
    }
    assert.equal(warning.target, 'korvel_sync_server');
    assert.ok(Number.isInteger(warning.fields.lines) && warning.fields.lines > 0, `dropped: ${warning.fields.lines}`);
    assert.equal(warning.fields.day_share_bytes, DAY_SHARE);
    assert.equal(warning.fields.budget_bytes, BUDGET);

    const lines = await readLogLines(svc.dataDir);
    const floodLines = lines.filter((l) => l.fields?.message === 'http' && l.fields.path.startsWith('/flood/'));
    assert.ok(floodLines.length > 0, 'some flood requests were logged');
    assert.ok(floodLines.length < FLOOD_REQUESTS, `all ${floodLines.length} flood requests were logged`);
    for (const line of floodLines) {
      assert.deepEqual(Object.keys(line.fields), ['message', 'method', 'path', 'status', 'elapsed_ms']);
      assert.equal(line.fields.path, FLOOD_PATH.slice(0, LOGGED_PATH_BYTES) + CUT_MARK);
      assert.equal(line.fields.status, 401);
    }
    // The day's file holds its share of info lines and little more.
    const today = (await logFiles(svc.dataDir)).at(-1);
    const todayBytes = (await stat(path.join(svc.dataDir, 'logs', today))).size;
    assert.ok(todayBytes <= DAY_SHARE + 4096, `the day's file holds ${todayBytes} bytes`);

    // Room was made by removing the oldest files first, never the day's.
    const names = await logFiles(svc.dataDir);
    assert.ok(names.includes(today));
    assert.ok(!names.includes(oldNames[0]), `the oldest file is still there: ${names}`);
    const kept = oldNames.filter((n) => names.includes(n));
    assert.deepEqual(kept, oldNames.slice(oldNames.length - kept.length), 'only the oldest were removed');
  });
});

// The log of a 16 MiB file system: a tenth of it.
const SMALL_BUDGET = Math.floor((16 * 1024 * 1024) / 10);
const SMALL_DAY_SHARE = Math.floor(SMALL_BUDGET / 14);
const SOURCE_SHARE = Math.floor(SMALL_DAY_SHARE / 16);
const ONE_ADDRESS_REQUESTS = 20_000;

// One GET from the local address `from`; resolves its status.
function getFrom(port, target, from) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: target, localAddress: from, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
  });
}

// The raw lines of the day's file that hold `needle`.
async function rawLinesWith(dataDir, needle) {
  const today = (await logFiles(dataDir)).at(-1);
  const text = await readFile(path.join(dataDir, 'logs', today), 'utf8');
  return text.split('\n').filter((l) => l.includes(needle));
}

describe('the request log shared between sources', () => {
  let svc;
  let restarted;
  before(async () => {
    svc = await startService('sqlite', {}, { env: { KORVEL_TEST_LOG_BUDGET_BYTES: SMALL_BUDGET } });
  });
  after(async () => {
    if (restarted) await restarted.stop();
    if (svc) await svc.stop();
  });

  test("one address's flood leaves the others' lines, names its source, and the service's own lines are always written", async () => {
    const statuses = await flood(svc.port, '/one-source', ONE_ADDRESS_REQUESTS, 16, '127.0.0.2');
    assert.deepEqual([...statuses.keys()], [401], `statuses: ${[...statuses]}`);
    await assertServed(svc, 'after the flood');

    // Another client, of another network, is still logged.
    assert.equal(await getFrom(svc.port, '/another-client', '127.0.1.7'), 401);
    await eventually(async () => (await rawLinesWith(svc.dataDir, '"/another-client"')).length === 1, {
      what: "the other client's request line",
      timeoutMs: 30_000,
    });

    // The flooding source took its share and no more than a line beyond it.
    const floodLines = await rawLinesWith(svc.dataDir, '"/one-source"');
    const floodBytes = floodLines.reduce((sum, l) => sum + Buffer.byteLength(l) + 1, 0);
    assert.ok(floodLines.length > 0, 'some of the flood was logged');
    assert.ok(floodBytes <= SOURCE_SHARE + 512, `the flood's lines hold ${floodBytes} bytes, its share is ${SOURCE_SHARE}`);

    const warning = await eventually(
      async () =>
        (await readLogLines(svc.dataDir)).find(
          (l) => l.level === 'WARN' && l.fields?.message === 'log lines dropped over the log budget',
        ),
      { what: 'the warning about dropped lines', timeoutMs: 30_000 },
    );
    assert.deepEqual(Object.keys(warning.fields), [
      'message', 'lines', 'day_share_bytes', 'budget_bytes', 'top_source', 'top_source_lines',
    ]);
    assert.equal(warning.fields.top_source, '127.0.0.0/24');
    assert.ok(warning.fields.top_source_lines > 0 && warning.fields.top_source_lines <= warning.fields.lines);
    assert.equal(warning.fields.day_share_bytes, SMALL_DAY_SHARE);

    // The day's share is used up (the file is filled to it behind the service's back), and the
    // service is started again: its own line is written all the same, a request's is not.
    const ended = await svc.server.stop();
    assert.deepEqual(ended, { status: 0, signal: null }, svc.server.stderr());
    const today = path.join(svc.dataDir, 'logs', (await logFiles(svc.dataDir)).at(-1));
    await appendFile(today, fillerText(SMALL_DAY_SHARE));
    restarted = await startServer(['--data-dir', svc.dataDir, 'run'], {
      port: svc.port,
      env: { KORVEL_TEST_LOG_BUDGET_BYTES: SMALL_BUDGET },
    });
    await eventually(
      async () => (await readLogLines(svc.dataDir)).filter((l) => l.fields?.message === 'service started').length === 2,
      { what: 'the second "service started"', timeoutMs: 30_000 },
    );
  });
});

describe('the method in the request log', () => {
  let svc;
  before(async () => {
    svc = await startService('sqlite');
  });
  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });

  test('a long method is cut as the path is: the request adds a few KiB at most', async () => {
    const method = 'M'.repeat(60_000);
    const [h1answer] = await rawExchange(
      { port: svc.port },
      `${method} /long-method-h1 HTTP/1.1\r\nhost: 127.0.0.1:${svc.port}\r\nconnection: close\r\n\r\n`,
    );
    const session = await h2Session(svc.port);
    let h2status;
    try {
      h2status = (await h2(session, { method, path: '/long-method-h2' })).status;
    } finally {
      session.close();
    }
    for (const [where, status] of [['/long-method-h1', h1answer.status], ['/long-method-h2', h2status]]) {
      const [line] = await eventually(async () => {
        const lines = await rawLinesWith(svc.dataDir, `"${where}"`);
        return lines.length > 0 && lines;
      }, { what: `the line of ${where}` });
      assert.ok(Buffer.byteLength(line) < 4096, `${where}: a line of ${Buffer.byteLength(line)} bytes`);
      const fields = JSON.parse(line).fields;
      assert.equal(fields.method, `${method.slice(0, 32)}${CUT_MARK}`, where);
      assert.equal(fields.status, status, where);
    }
  });
});
