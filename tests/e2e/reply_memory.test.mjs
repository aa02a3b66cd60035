// Downloads that nobody reads hold no more memory than the reply budget: a download reserves what
// reading its row and building its reply take before the row is read, so the excess ones wait
// without loading the bundle, and the server's resident memory (its peak, from /proc) grows by no
// more than the budget and a small margin, over HTTP/1.1 and over HTTP/2 streams whose window
// stays shut. A normal client is served throughout.
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';

import { bundleEnvelope as envelope, call, putBundle as put, seedAccount } from './lib/api_client.mjs';
import { pgSkipReason } from './lib/db.mjs';
import { startService } from './lib/harness.mjs';
import { eventually } from './lib/http_client.mjs';
import { assertServed, openH2, openRaw } from './lib/hostile.mjs';
import { within } from './lib/settle.mjs';

const engines = [
  { engine: 'sqlite', skip: false },
  { engine: 'postgres', skip: pgSkipReason() ?? false },
];

// A reply of about 28 MB. A download reserves up to three times its reply while it reads the
// row (PostgreSQL), so the budget leaves room for one such read whole; a smaller one would be
// passed by that one read alone, which the reservation cannot bound once it is capped.
const REPLY_BUDGET = 96_000_000;
const CIPHERTEXT = 20 * 1024 * 1024;
// Room for what the server holds besides the replies (the connections and their waiting
// requests, the database's page cache) and for the noise of other allocations; the suites run
// a build with the address sanitizer, whose shadow of the reserved bytes is an eighth of them.
const MARGIN = 16_000_000 + REPLY_BUDGET / 8;
const path = '/api/v1/sync/bundles/skins';

// Kilobytes of a /proc/<pid>/status line, in bytes.
async function statusBytes(pid, field) {
  const text = await readFile(`/proc/${pid}/status`, 'utf8');
  const line = text.split('\n').find((l) => l.startsWith(`${field}:`));
  return Number(line.split(/\s+/)[1]) * 1024;
}

for (const { engine, skip } of engines) {
  describe(`unread downloads on ${engine}`, { skip }, () => {
    let svc;
    let owner;
    let probe;
    before(async () => {
      // Freed memory is given back at once under the address sanitizer too, so that what is
      // resident is what is in use.
      const asan = [process.env.ASAN_OPTIONS, 'quarantine_size_mb=0'].filter(Boolean).join(':');
      svc = await startService(engine, {}, { env: { KORVEL_TEST_REPLY_BUDGET_BYTES: REPLY_BUDGET, ASAN_OPTIONS: asan } });
      owner = await seedAccount(svc);
      probe = await seedAccount(svc);
      assert.equal((await put(svc, owner, 'skins', envelope(CIPHERTEXT))).status, 200);
      assert.equal((await put(svc, probe, 'config', envelope(256))).status, 200);
    });
    after(async () => {
      if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
    });

    const downloads = async () =>
      Number((await svc.db.sql("SELECT COUNT(*) AS n FROM kr_events WHERE action='download' AND user_id=$1", [owner.user.id]))[0].n);

    async function assertNormalClient(what) {
      await assertServed(svc, what);
      const read = await within(5000, call(svc.port, 'GET', '/api/v1/sync/bundles/config', { token: probe.token }), `${what}: bundle read`);
      assert.equal(read.status, 200, `${what}: bundle read ${read.text}`);
    }

    test('many unread downloads hold at most the budget, and the others wait', async () => {
      const pid = svc.server.child.pid;
      // Once, read whole: what a download leaves behind is in the figure before the attack.
      const warm = await call(svc.port, 'GET', path, { token: owner.token });
      assert.equal(warm.status, 200);
      const before = await downloads();
      const resident = await statusBytes(pid, 'VmRSS');
      await writeFile(`/proc/${pid}/clear_refs`, '5'); // the peak starts again from here

      const peers = [];
      try {
        const head = [[':method', 'GET'], [':scheme', 'http'], [':path', path], [':authority', `127.0.0.1:${svc.port}`],
          ['authorization', `Bearer ${owner.token}`]];
        for (let i = 0; i < 10; i += 1) {
          const peer = await openRaw({ port: svc.port });
          peer.socket.pause();
          peer.socket.write(`GET ${path} HTTP/1.1\r\nhost: 127.0.0.1:${svc.port}\r\nauthorization: Bearer ${owner.token}\r\n\r\n`);
          peers.push(peer);
        }
        for (let i = 0; i < 4; i += 1) {
          const h = await openH2({ port: svc.port, settings: [[4, 0]] }); // INITIAL_WINDOW_SIZE 0
          h.request(1, head);
          peers.push(h);
        }
        // Settled: no further download has been built for a while.
        let seen = -1;
        let still = 0;
        await eventually(async () => {
          const now = await downloads();
          still = now === seen ? still + 1 : 0;
          seen = now;
          return now > before && still >= 20;
        }, { timeoutMs: 60_000, what: 'the downloads that fit' });
        const ran = seen - before;
        assert.ok(ran >= 1 && ran <= Math.floor(REPLY_BUDGET / (CIPHERTEXT * 4 / 3)), `${ran} of 14 replies were built`);
        await assertNormalClient('during the unread downloads');

        const peak = (await statusBytes(pid, 'VmHWM')) - resident;
        assert.ok(peak <= REPLY_BUDGET + MARGIN,
          `resident memory grew by ${(peak / 1e6).toFixed(1)} MB for a budget of ${REPLY_BUDGET / 1e6} MB (${ran} replies held)`);
      } finally {
        for (const peer of peers) peer.socket.destroy();
      }
      // Gone readers give their room back.
      const got = await within(30_000, call(svc.port, 'GET', path, { token: owner.token }), 'a download after the readers left');
      assert.equal(got.status, 200);
      assert.equal(got.json.byte_size, CIPHERTEXT);
      await assertNormalClient('after the unread downloads');
    });
  });
}
