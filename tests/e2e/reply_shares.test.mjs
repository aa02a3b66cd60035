// What one account's downloads leave to everyone else. Each account has a share of the reply
// budget: its unread downloads queue behind its own, other users' downloads find room, a download
// that finds none in time is answered 503 with Retry-After, and past a few downloads held or
// waiting an account is refused at once (429). At the descriptor limit a connection whose request
// only waits for room gives way before one that is being served, so that one account that opens
// more connections than the process may hold, each with a download it never reads, does not shut
// out other clients. The budgets are made small for the suite through the test-only variables.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { bundleEnvelope as envelope, call, putBundle as put, seedAccount } from './lib/api_client.mjs';
import { pgSkipReason } from './lib/db.mjs';
import { startService } from './lib/harness.mjs';
import { eventually } from './lib/http_client.mjs';
import { assertServed, openRaw, probeHealthz } from './lib/hostile.mjs';
import { within } from './lib/settle.mjs';

const engines = [
  { engine: 'sqlite', skip: false },
  { engine: 'postgres', skip: pgSkipReason() ?? false },
];
const BUSY = '尝试过于频繁，请稍后重试';
const NO_ROOM = '请求超时，请重试';
const path = '/api/v1/sync/bundles/skins';

async function downloads(svc, userId) {
  const rows = await svc.db.sql("SELECT COUNT(*) AS n FROM kr_events WHERE action='download' AND user_id=$1", [userId]);
  return Number(rows[0].n);
}

// The normal client: /healthz, and a read of its own small bundle, each within a second.
async function assertNormalClient(svc, probe, what) {
  await assertServed(svc, what);
  const read = await within(1000, call(svc.port, 'GET', '/api/v1/sync/bundles/config', { token: probe.token }), `${what}: bundle read`);
  assert.equal(read.status, 200, `${what}: bundle read ${read.text}`);
}

// A download on a connection of its own whose reader takes nothing until `resume()`.
async function unreadDownload(svc, who, { from } = {}) {
  const peer = await openRaw({ port: svc.port, from });
  peer.socket.pause();
  peer.socket.write(`GET ${path} HTTP/1.1\r\nhost: 127.0.0.1:${svc.port}\r\nauthorization: Bearer ${who.token}\r\n\r\n`);
  return peer;
}

// The reply head of a reader let go: status, lower-case headers and the body as far as it
// came (the whole of it once it has a Content-Length's worth).
async function replyOf(peer, { whole = false } = {}) {
  peer.socket.resume();
  let head;
  await eventually(() => {
    const bytes = peer.data();
    const end = bytes.indexOf('\r\n\r\n');
    if (end < 0) return false;
    const lines = bytes.subarray(0, end).toString('latin1').split('\r\n');
    const headers = Object.fromEntries(lines.slice(1).map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()]));
    const body = bytes.subarray(end + 4);
    const length = Number(headers['content-length'] ?? 0);
    if ((whole || length < 65_536) && body.length < length) return false;
    head = { status: Number(lines[0].split(' ')[1]), headers, body };
    return true;
  }, { timeoutMs: 30_000, what: 'the reply' });
  return head;
}

for (const { engine, skip } of engines) {
  describe(`one account's unread downloads on ${engine}`, { skip }, () => {
    // A reply of about 8.4 MB: the read takes two or three times that, more than the share can
    // hold beside a built reply, so the account holds one reply and its other downloads wait.
    const REPLY_BUDGET = 40_000_000;
    const SHARE = 20_000_000;
    const WAIT_MS = 3000;
    const PER_ACCOUNT = 8;
    let svc;
    let attacker;
    let other;
    let probe;
    before(async () => {
      svc = await startService(engine, {}, {
        env: {
          KORVEL_TEST_REPLY_BUDGET_BYTES: REPLY_BUDGET,
          KORVEL_TEST_REPLY_SHARE_BYTES: SHARE,
          KORVEL_TEST_REPLY_WAIT_MS: WAIT_MS,
          // The account's rate is not what is tried here.
          KORVEL_TEST_SYNC_BURST: 1000,
        },
      });
      attacker = await seedAccount(svc);
      other = await seedAccount(svc);
      probe = await seedAccount(svc);
      assert.equal((await put(svc, attacker, 'skins', envelope(6 * 1024 * 1024))).status, 200);
      assert.equal((await put(svc, other, 'skins', envelope(4 * 1024 * 1024))).status, 200);
      assert.equal((await put(svc, probe, 'config', envelope(256))).status, 200);
    });
    after(async () => {
      if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
    });

    test("another user's download gets room while 40 of one account's hang; theirs wait, then 503 or 429", async () => {
      const before = await downloads(svc, attacker.user.id);
      const readers = [];
      let ran = 0;
      let sent = 0;
      try {
        for (let i = 0; i < 40; i += 1) readers.push(await unreadDownload(svc, attacker));
        await eventually(async () => (await downloads(svc, attacker.user.id)) > before, { timeoutMs: 30_000, what: 'a first unread download' });

        // The other user's download does not wait for the account's replies to be taken (the
        // write deadline is 30 s away): a few seconds, far less, under a generous guard.
        const got = await within(15_000, call(svc.port, 'GET', path, { token: other.token }), "the other user's download");
        assert.equal(got.status, 200, got.text);
        assert.equal(got.json.byte_size, 4 * 1024 * 1024);
        ran = (await downloads(svc, attacker.user.id)) - before;
        assert.ok(ran >= 1 && ran <= 2, `${ran} of the account's 40 replies were built, beyond its share`);
        await assertNormalClient(svc, probe, 'during the unread downloads');

        // One more download of the account is refused while its places are taken; once one is
        // let in, it waits behind those that waited before it, and its 503 comes after theirs.
        let late;
        await eventually(async () => {
          late = await call(svc.port, 'GET', path, { token: attacker.token });
          return late.status !== 429;
        }, { timeoutMs: 60_000, what: 'a place for one more download' });
        assert.equal(late.status, 503, late.text);
        assert.equal(late.headers['retry-after'], String(WAIT_MS / 1000));
        assert.deepEqual(late.json, { error: NO_ROOM });

        const replies = [];
        for (const peer of readers) replies.push(await replyOf(peer));
        const count = (status) => replies.filter((r) => r.status === status).length;
        // A reply taken makes room for one of those still waiting: more may be sent than ran before.
        sent = count(200);
        assert.ok(sent >= ran, `${sent} of ${ran} built replies sent`);
        assert.ok(count(429) >= 40 - PER_ACCOUNT, `${count(429)} of 40 refused at once`);
        assert.equal(count(200) + count(429) + count(503), 40, `statuses ${replies.map((r) => r.status)}`);
        assert.ok(count(503) >= 1, 'a download that waits too long is answered');
        for (const r of replies.filter((x) => x.status === 503)) {
          assert.equal(r.headers['retry-after'], String(WAIT_MS / 1000));
          assert.deepEqual(JSON.parse(r.body.toString('utf8')), { error: NO_ROOM });
        }
        for (const r of replies.filter((x) => x.status === 429)) {
          assert.deepEqual(JSON.parse(r.body.toString('utf8')), { error: BUSY });
        }
      } finally {
        for (const peer of readers) peer.socket.destroy();
      }
      // The refused and timed-out downloads were never recorded.
      assert.equal((await downloads(svc, attacker.user.id)) - before, sent);
      const again = await within(15_000, call(svc.port, 'GET', path, { token: attacker.token }), "the account's download once its readers left");
      assert.equal(again.status, 200, again.text);
      await assertNormalClient(svc, probe, 'after the unread downloads');
    });
  });
}

// /healthz on a connection of its own from an address the flood does not use. It is due within
// 2 s; the guard is generous for a busy machine, and a connection shut out at the cap is reset
// at once anyway.
const HEALTH_GUARD_MS = 10_000;
async function assertHealthFromElsewhere(svc, what) {
  const { status, ms } = await probeHealthz(svc, { from: '127.0.11.1', limitMs: HEALTH_GUARD_MS });
  assert.equal(status, 200, `${what}: /healthz after ${ms} ms\n${svc.server.stderr()}`);
}

// One account opens more connections than the process may hold (1,024 descriptors, 896
// connections), each with a download it never reads, from a few addresses under the per-source cap.
async function flood(svc, who, count) {
  const peers = [];
  for (let i = 0; i < count; i += 1) {
    peers.push(await unreadDownload(svc, who, { from: `127.0.10.${Math.floor(i / 250) + 1}` }));
    if (i % 100 === 99) await assertHealthFromElsewhere(svc, `after ${i + 1} connections`);
  }
  return peers;
}

// A service at 1,024 descriptors with one account's bundle of about 8.4 MB in its reply, for the
// tests below; `env` adds the suite's own figures.
function atTheLimit(name, engine, skip, env, body) {
  describe(`${name} on ${engine}`, { skip }, () => {
    const ctx = {};
    before(async () => {
      // Its rate would refuse the flood by itself; the flood keeps under it in the field.
      ctx.svc = await startService(engine, {}, {
        launcher: ['prlimit', '--nofile=1024:1024'],
        env: { KORVEL_TEST_REPLY_BUDGET_BYTES: 26_000_000, KORVEL_TEST_SYNC_BURST: 100_000, ...env },
      });
      ctx.attacker = await seedAccount(ctx.svc);
      assert.equal((await put(ctx.svc, ctx.attacker, 'skins', envelope(CIPHERTEXT))).status, 200);
    });
    after(async () => {
      if (!ctx.svc) return;
      // A stop lets the handlers end first, and those of the flood's gone clients still wait
      // for room until their wait runs out.
      const ended = await ctx.svc.server.stop('SIGTERM', { timeoutMs: 120_000 });
      await ctx.svc.stop();
      assert.deepEqual(ended, { status: 0, signal: null }, ctx.svc.server.stderr());
    });
    body(ctx);
  });
}
const CIPHERTEXT = 6 * 1024 * 1024;

for (const { engine, skip } of engines) {
  atTheLimit("one account's downloads past the descriptor limit", engine, skip, {}, (ctx) => {
    test('past a few downloads the account is refused at once, and its connections give way', async () => {
      const { svc, attacker } = ctx;
      const peers = [];
      try {
        peers.push(...(await flood(svc, attacker, 1000)));
        await assertHealthFromElsewhere(svc, 'after the flood');
        await assertServed(svc, 'after the flood');
      } finally {
        for (const p of peers) p.socket.destroy();
      }
    });
  });

  // No refusal, and waits and a reply under way that last beyond the flood: only the choice at
  // the cap is left.
  const endless = { KORVEL_TEST_REPLIES_PER_ACCOUNT: 100_000, KORVEL_TEST_REPLY_WAIT_MS: 45_000, KORVEL_TEST_WRITE_STALL_MS: 600_000 };
  atTheLimit('downloads that wait for room at the descriptor limit', engine, skip, endless, (ctx) => {
    test('connections whose downloads only wait for room give way before those being served', async () => {
      const { svc, attacker } = ctx;
      const served = [];
      const peers = [];
      try {
        const before = await downloads(svc, attacker.user.id);
        served.push(await unreadDownload(svc, attacker, { from: '127.0.12.1' }));
        await eventually(async () => (await downloads(svc, attacker.user.id)) - before === 1, { what: 'a reply being sent' });
        peers.push(...(await flood(svc, attacker, 1000)));
        await assertHealthFromElsewhere(svc, 'after the flood');
        // The reply under way was not cut for the newcomers.
        for (const peer of served) {
          const reply = await replyOf(peer, { whole: true });
          assert.equal(reply.status, 200);
          assert.equal(JSON.parse(reply.body.toString('utf8')).byte_size, CIPHERTEXT);
        }
      } finally {
        for (const p of [...served, ...peers]) p.socket.destroy();
      }
    });
  });
}
