// What one client may hold of what every user needs: uploads whose bodies trickle in hold no sync
// permit (only one of the two body slots of their account and the bytes they announced), slow
// readers of large downloads hold no more reply memory than the budget has room for, a flood of
// login attempts from fresh addresses does not lock newcomers out, and one account's sync requests
// are held to a rate. The budgets are made small for the suite through the test-only variables;
// a normal client (/healthz and a bundle read of its own) is answered during and after each attack.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { bundleEnvelope as envelope, call, nextAddress } from './lib/api_client.mjs';
import { startService } from './lib/harness.mjs';
import { eventually, h2, h2Session } from './lib/http_client.mjs';
import { assertServed, measureQuietProbe, openH2, openRaw, probeLimit, sleep } from './lib/hostile.mjs';
import { tracked, within } from './lib/settle.mjs';

const BUSY = '尝试过于频繁，请稍后重试';

async function seedAccount(svc) {
  const user = await svc.db.seedUser({ key_generation: 1, envelope: '{}' });
  const { token } = await svc.db.seedSession({ userId: user.id });
  return { user, token };
}

const put = (svc, who, namespace, body, options = {}) =>
  call(svc.port, 'PUT', `/api/v1/sync/bundles/${namespace}`, {
    token: who.token,
    body,
    headers: { 'if-match': '0', 'content-type': 'application/json' },
    ...options,
  });

// The normal client: /healthz, and a read of its own small bundle, each within a second (more on
// a machine whose quiet probe is slow).
async function assertNormalClient(svc, probe, what) {
  await assertServed(svc, what);
  const read = await within(probeLimit(svc), call(svc.port, 'GET', '/api/v1/sync/bundles/config', { token: probe.token }), `${what}: bundle read`);
  assert.equal(read.status, 200, `${what}: bundle read ${read.text}`);
}

async function downloads(svc, userId) {
  const rows = await svc.db.sql("SELECT COUNT(*) AS n FROM kr_events WHERE action='download' AND user_id=$1", [userId]);
  return Number(rows[0].n);
}

// The downloads built since `before`, once at least `least` have been and the count then stays
// the same through twenty looks (a second at least): more would have been built by then.
async function settledDownloads(svc, userId, before, least) {
  let seen = -1;
  let still = 0;
  await eventually(async () => {
    const now = await downloads(svc, userId);
    still = now === seen ? still + 1 : 0;
    seen = now;
    return now - before >= least && still >= 20;
  }, { timeoutMs: 60_000, what: 'the downloads that fit' });
  return seen - before;
}

// An upload whose body goes out one byte at a time, `gapMs` apart (under the stall cut), until
// finish() sends the rest. Over HTTP/1.1 with its Content-Length, or over an HTTP/2 session
// without one. Over HTTP/1.1 it asks for 100 Continue, which the server sends once the handler
// holds the body's slot and room and reads it: `reading` resolves then (over HTTP/2 at once).
function trickledUpload(svc, who, namespace, { session, gapMs = 400 } = {}) {
  const text = envelope(64);
  const path = `/api/v1/sync/bundles/${namespace}`;
  let stream;
  let reply;
  let reading = Promise.resolve();
  if (session) {
    stream = session.request({ ':method': 'PUT', ':path': path, authorization: `Bearer ${who.token}`, 'if-match': '0' }, { endStream: false });
    reply = new Promise((resolve) => {
      let status;
      const chunks = [];
      stream.on('response', (h) => {
        status = h[':status'];
      });
      stream.on('data', (c) => chunks.push(c));
      stream.on('end', () => resolve({ status, text: Buffer.concat(chunks).toString('utf8') }));
      stream.on('error', (error) => resolve({ status: 'error', text: String(error) }));
    });
  } else {
    stream = http.request({
      host: '127.0.0.1',
      port: svc.port,
      method: 'PUT',
      path,
      agent: false,
      headers: {
        authorization: `Bearer ${who.token}`,
        'if-match': '0',
        'content-length': Buffer.byteLength(text),
        expect: '100-continue',
      },
    });
    reading = new Promise((resolve) => stream.once('continue', resolve));
    stream.flushHeaders();
    reply = new Promise((resolve) => {
      stream.on('response', (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
      });
      stream.on('error', (error) => resolve({ status: 'error', text: String(error) }));
    });
  }
  let sent = 0;
  let timer;
  let finished = false;
  reading.then(() => {
    if (finished) return;
    timer = setInterval(() => {
      if (sent < text.length - 1) stream.write(text.slice(sent, sent + 1));
      sent += 1;
    }, gapMs);
  });
  return {
    ...tracked(reply),
    reading,
    finish() {
      finished = true;
      clearInterval(timer);
      stream.end(text.slice(Math.min(sent, text.length - 1)));
    },
    abandon() {
      finished = true;
      clearInterval(timer);
      stream.destroy();
    },
  };
}

describe('uploads whose bodies trickle in', () => {
  const STALL_MS = 1500;
  const BODY_BUDGET = 3_000_000;
  let svc;
  let attacker;
  let accomplice;
  let other;
  let third;
  let probe;
  before(async () => {
    svc = await startService('sqlite', {}, {
      env: { KORVEL_TEST_BODY_STALL_MS: STALL_MS, KORVEL_TEST_BODY_BUDGET_BYTES: BODY_BUDGET },
    });
    attacker = await seedAccount(svc);
    accomplice = await seedAccount(svc);
    other = await seedAccount(svc);
    third = await seedAccount(svc);
    probe = await seedAccount(svc);
    assert.equal((await put(svc, probe, 'config', envelope(256))).status, 200);
    await measureQuietProbe(svc);
  });
  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });
  const clear = async (who) => svc.db.sql('DELETE FROM kr_bundles WHERE user_id=$1', [who.user.id]);

  test('over HTTP/1.1 hold no sync permit; a third upload of the same account waits its turn', async () => {
    const slow = [trickledUpload(svc, attacker, 'skins'), trickledUpload(svc, attacker, 'lexicon')];
    try {
      await within(probeLimit(svc, 5000), Promise.all(slow.map((upload) => upload.reading)), 'both bodies being read');
      const mine = tracked(put(svc, attacker, 'config', envelope(64)));
      // Other users' reads and writes go on while both bodies trickle.
      await assertNormalClient(svc, probe, 'during the trickling uploads');
      const theirs = await within(probeLimit(svc, 2000), put(svc, other, 'config', envelope(64)), "another user's upload");
      assert.equal(theirs.status, 200, theirs.text);
      const read = await within(probeLimit(svc, 2000), call(svc.port, 'GET', '/api/v1/sync/bundles/config', { token: other.token }), 'its read');
      assert.equal(read.status, 200, read.text);

      await sleep(STALL_MS);
      assert.equal(mine.state(), null, 'the account has two bodies in flight: its third waits');
      assert.equal(slow[0].state(), null, 'a body that keeps coming is not cut off');
      slow[0].finish();
      assert.equal((await slow[0].done).status, 200);
      const waited = await within(probeLimit(svc, 3000), mine.done, 'the waiting upload, once a slot is free');
      assert.equal(waited.status, 200, waited.text);
      slow[1].finish();
      assert.equal((await slow[1].done).status, 200);
    } finally {
      for (const upload of slow) upload.abandon();
    }
    await assertNormalClient(svc, probe, 'after the trickling uploads');
    await clear(attacker);
    await clear(other);
  });

  test('over HTTP/2 too; bodies without a length reserve the namespace limit, and one that does not fit waits', async () => {
    const session = await h2Session(svc.port);
    // Without a length each reserves the limit of "config", 1,430,872 bytes: together nearly all
    // of the budget.
    const slow = [trickledUpload(svc, attacker, 'config', { session }), trickledUpload(svc, accomplice, 'config', { session })];
    try {
      await sleep(500);
      // 200,000 announced bytes do not fit into what is left: the upload waits for room.
      const big = envelope(140_000);
      assert.ok(Buffer.byteLength(big) > BODY_BUDGET - 2 * 1_430_872);
      const large = tracked(put(svc, third, 'skins', big));
      // A small one still fits, and nothing waits for a sync permit.
      const small = await within(probeLimit(svc, 2000), put(svc, other, 'config', envelope(64)), 'a small upload beside them');
      assert.equal(small.status, 200, small.text);
      await assertNormalClient(svc, probe, 'during the trickling streams');
      await sleep(1000);
      assert.equal(large.state(), null, 'the large upload waits for room in the budget');

      slow[0].finish();
      assert.equal((await slow[0].done).status, 200);
      const stored = await within(probeLimit(svc, 5000), large.done, 'the large upload, once there is room');
      assert.equal(stored.status, 200, stored.text);
      slow[1].finish();
      assert.equal((await slow[1].done).status, 200);
    } finally {
      for (const upload of slow) upload.abandon();
      session.destroy();
    }
    await assertNormalClient(svc, probe, 'after the trickling streams');
  });
});

describe('readers that do not take a large download', () => {
  // A download reserves twice its reply while it reads the row (see reply_memory.test.mjs), so
  // two replies of about 8.4 MB fit, and a third read finds no room.
  const REPLY_BUDGET = 26_000_000;
  const CIPHERTEXT = 6 * 1024 * 1024;
  let svc;
  let owner;
  let probe;
  const path = '/api/v1/sync/bundles/skins';
  before(async () => {
    svc = await startService('sqlite', {}, { env: { KORVEL_TEST_REPLY_BUDGET_BYTES: REPLY_BUDGET } });
    owner = await seedAccount(svc);
    probe = await seedAccount(svc);
    assert.equal((await put(svc, owner, 'skins', envelope(CIPHERTEXT))).status, 200);
    assert.equal((await put(svc, probe, 'config', envelope(256))).status, 200);
    await measureQuietProbe(svc);
  });
  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });

  // A GET on a connection of its own that never reads what comes back.
  async function stalledReader() {
    const peer = await openRaw({ port: svc.port });
    peer.socket.pause();
    peer.socket.write(`GET ${path} HTTP/1.1\r\nhost: 127.0.0.1:${svc.port}\r\nauthorization: Bearer ${owner.token}\r\n\r\n`);
    return peer;
  }

  test('over HTTP/1.1 hold at most the budget; the others wait without loading the bundle', async () => {
    const before = await downloads(svc, owner.user.id);
    const readers = [];
    for (let i = 0; i < 12; i += 1) readers.push(await stalledReader());
    try {
      // Each download that ran has its reply in memory until the reader takes it. Two fit; once
      // they are built, no further one is for a while.
      const ran = await settledDownloads(svc, owner.user.id, before, 2);
      assert.equal(ran, 2, `${ran} of 12 replies were built`);
      await assertNormalClient(svc, probe, 'during the stalled reads');
    } finally {
      for (const peer of readers) peer.socket.destroy();
    }
    // Gone readers give their room back: a normal download is served again.
    const got = await within(15_000, call(svc.port, 'GET', path, { token: owner.token }), 'a download after the readers left');
    assert.equal(got.status, 200);
    assert.equal(got.json.byte_size, CIPHERTEXT);
    await assertNormalClient(svc, probe, 'after the stalled reads');
  });

  test('over HTTP/2 a reply held in a stream whose window stays shut keeps its room until the stream ends', async () => {
    const before = await downloads(svc, owner.user.id);
    const head = [[':method', 'GET'], [':scheme', 'http'], [':path', path], [':authority', `127.0.0.1:${svc.port}`],
      ['authorization', `Bearer ${owner.token}`]];
    const shut = [];
    for (let i = 0; i < 2; i += 1) {
      const h = await openH2({ port: svc.port, settings: [[4, 0]] }); // INITIAL_WINDOW_SIZE 0
      h.request(1, head);
      shut.push(h);
    }
    try {
      await eventually(async () => (await downloads(svc, owner.user.id)) - before >= 2, {
        timeoutMs: 60_000,
        what: 'both replies held in the shut streams',
      });
      const waiting = tracked(call(svc.port, 'GET', path, { token: owner.token }));
      await sleep(1500);
      assert.equal(waiting.state(), null, 'no room while two streams hold their replies');
      await assertNormalClient(svc, probe, 'during the shut windows');
      shut[0].socket.destroy();
      const got = await within(10_000, waiting.done, 'the waiting download once a stream is gone');
      assert.equal(got.status, 200);
    } finally {
      for (const h of shut) h.socket.destroy();
    }
    await assertNormalClient(svc, probe, 'after the shut windows');
  });
});

describe('a flood of login attempts from fresh addresses', () => {
  let svc;
  let probe;
  before(async () => {
    svc = await startService('sqlite');
    probe = await seedAccount(svc);
    assert.equal((await put(svc, probe, 'config', envelope(256))).status, 200);
    await measureQuietProbe(svc);
  });
  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });

  // A cheap attempt: no body, so the password policy refuses it before any hashing.
  const attempt = (from) => call(svc.port, 'POST', '/api/v1/auth/login', { from, body: '' });

  test('fills the table without locking out the next new address; the limit per address stays', async () => {
    // One address spends its twelve attempts first.
    const spent = nextAddress();
    for (let i = 0; i < 12; i += 1) assert.equal((await attempt(spent)).status, 400);
    assert.equal((await attempt(spent)).json?.error, BUSY);

    let next = 0;
    const total = 10_050;
    const statuses = new Map();
    const worker = async () => {
      while (next < total) {
        next += 1;
        const reply = await attempt(nextAddress());
        statuses.set(reply.status, (statuses.get(reply.status) ?? 0) + 1);
      }
    };
    const flood = Promise.all(Array.from({ length: 48 }, worker));
    await sleep(1000);
    await assertNormalClient(svc, probe, 'during the flood');
    await flood;
    // 503 when the four login permits happened to be taken: counted, but not refused.
    assert.equal(statuses.get(429), undefined, `every address of the flood had attempts of its own: ${[...statuses]}`);

    const newcomer = await attempt(nextAddress());
    assert.equal(newcomer.status, 400, `a new address after the flood: ${newcomer.text}`);
    const login = await call(svc.port, 'POST', '/api/v1/auth/login', {
      from: nextAddress(),
      json: { identifier: 'nobody', password: 'p'.repeat(20) },
    });
    assert.equal(login.status, 401, login.text);
    await assertNormalClient(svc, probe, 'after the flood');
  });
});

describe('one account that keeps asking', () => {
  let svc;
  let greedy;
  let probe;
  before(async () => {
    svc = await startService('sqlite');
    greedy = await seedAccount(svc);
    probe = await seedAccount(svc);
    assert.equal((await put(svc, greedy, 'config', envelope(256))).status, 200);
    assert.equal((await put(svc, probe, 'config', envelope(256))).status, 200);
    await measureQuietProbe(svc);
    await sleep(3500); // the uploads above came out of the same buckets
  });
  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });

  test('is held to its rate on the sync routes, with nothing recorded for what was refused', async () => {
    const before = await downloads(svc, greedy.user.id);
    const session = await h2Session(svc.port);
    const started = Date.now();
    let replies;
    try {
      const headers = { authorization: `Bearer ${greedy.token}` };
      // The sync key routes count too: their reads come last in the burst.
      replies = await Promise.all(
        Array.from({ length: 300 }, (_, i) =>
          h2(session, { path: i < 280 ? '/api/v1/sync/bundles/config' : '/api/v1/sync/key-envelope', headers }),
        ),
      );
    } finally {
      session.destroy();
    }
    const seconds = (Date.now() - started) / 1000;
    const served = replies.filter((r) => r.status === 200).length;
    const refused = replies.filter((r) => r.status === 429);
    assert.ok(replies.slice(280).some((r) => r.status === 429), 'the sync key routes share the bucket');
    assert.equal(served + refused.length, 300, `statuses: ${[...new Set(replies.map((r) => r.status))]}`);
    assert.ok(served >= 60, `${served} served: the burst goes through`);
    assert.ok(served <= 60 + 20 * seconds + 1, `${served} served in ${seconds} s`);
    assert.deepEqual(JSON.parse(refused[0].text), { error: BUSY });
    const servedReads = replies.slice(0, 280).filter((r) => r.status === 200).length;
    assert.equal((await downloads(svc, greedy.user.id)) - before, servedReads, 'one download event per served read');

    await assertNormalClient(svc, probe, 'beside the greedy account');
    await sleep(1000);
    const later = await call(svc.port, 'GET', '/api/v1/sync/bundles/config', { token: greedy.token });
    assert.equal(later.status, 200, 'a second later the account is served again');
  });
});
