// Request bodies that stop arriving: an upload that sends no byte for the stall time is answered
// 408 and gives back what it holds (over HTTP/1.1 and HTTP/2), one that keeps
// trickling is not cut off; the bodies of the password routes must arrive within the head time,
// and the admin user creation holds no login permit while its body is on the way.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { seedAdmin } from './lib/admin_client.mjs';
import { bundleEnvelope as envelope, assertError, call, nextAddress } from './lib/api_client.mjs';
import { startService } from './lib/harness.mjs';
import { h2Session, makeCertificate, parseResponses } from './lib/http_client.mjs';
import { assertServed, openRaw, sleep } from './lib/hostile.mjs';
import { within } from './lib/settle.mjs';

const STALL_MS = 1000;
const HEAD_MS = 2000;
const TIMED_OUT = '请求超时，请重试';
const EXPIRED = '登录已失效，请重新登录';

// A raw HTTP/1.1 connection that has sent `head` and `body`; resolves its responses once the
// server has closed it.
async function rawRequest(port, head, body = '', { tls = false } = {}) {
  const peer = await openRaw({ port, tls, from: nextAddress() });
  peer.socket.write(head + body);
  return {
    peer,
    responses: peer.closed.then(() => {
      peer.socket.destroy();
      return parseResponses(peer.data());
    }),
  };
}

const uploadHead = (port, token, namespace, length) =>
  `PUT /api/v1/sync/bundles/${namespace} HTTP/1.1\r\nhost: 127.0.0.1:${port}\r\n` +
  `authorization: Bearer ${token}\r\nif-match: 0\r\ncontent-type: application/json\r\ncontent-length: ${length}\r\n\r\n`;

const postHead = (port, path, length, extra = '') =>
  `POST ${path} HTTP/1.1\r\nhost: 127.0.0.1:${port}\r\ncontent-type: application/json\r\n${extra}content-length: ${length}\r\n\r\n`;

// Writes `text` a few bytes at a time, `gapMs` apart.
async function trickle(write, text, gapMs, pieces) {
  const size = Math.ceil(text.length / pieces);
  for (let at = 0; at < text.length; at += size) {
    write(text.slice(at, at + size));
    if (at + size < text.length) await sleep(gapMs);
  }
}

describe('request bodies that stop arriving', () => {
  let svc;
  const users = [];
  before(async () => {
    svc = await startService('sqlite', {}, { env: { KORVEL_TEST_BODY_STALL_MS: STALL_MS, KORVEL_TEST_HEAD_MS: HEAD_MS } });
    for (let i = 0; i < 3; i += 1) {
      const user = await svc.db.seedUser({ key_generation: 1, envelope: '{}' });
      users.push({ user, token: (await svc.db.seedSession({ userId: user.id })).token });
    }
  });
  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });
  const upload = (who, namespace = 'config') =>
    call(svc.port, 'PUT', `/api/v1/sync/bundles/${namespace}`, {
      token: who.token,
      body: envelope(),
      headers: { 'if-match': '0', 'content-type': 'application/json' },
    });
  const clear = async () => svc.db.sql('DELETE FROM kr_bundles');

  test('two HTTP/1.1 uploads that send their head and no body stall nobody else past the stall time', async () => {
    const stalled = [];
    for (const [who, namespace] of [[users[0], 'skins'], [users[1], 'lexicon']]) {
      stalled.push(await rawRequest(svc.port, uploadHead(svc.port, who.token, namespace, 5000), '{"form'));
    }
    await sleep(STALL_MS / 2);
    const third = await within(STALL_MS * 6, upload(users[2]), 'a third user\'s upload');
    assert.equal(third.status, 200, third.text);
    for (const { responses } of stalled) {
      const replies = await within(STALL_MS * 6, responses, 'a stalled upload');
      assert.deepEqual(replies.map((r) => r.status), [408]);
      assert.deepEqual(JSON.parse(replies[0].body.toString('utf8')), { error: TIMED_OUT });
    }
    assert.equal((await svc.db.sql('SELECT user_id FROM kr_bundles')).length, 1, 'the stalled uploads stored nothing');
    await assertServed(svc, 'after the stalled uploads');
    await clear();
  });

  test('two HTTP/2 uploads that send their head and no body give their permits back too', async () => {
    const session = await h2Session(svc.port);
    try {
      const replies = [users[0], users[1]].map((who, i) => {
        const stream = session.request(
          {
            ':method': 'PUT',
            ':path': `/api/v1/sync/bundles/${i === 0 ? 'skins' : 'lexicon'}`,
            authorization: `Bearer ${who.token}`,
            'if-match': '0',
            'content-type': 'application/json',
          },
          { endStream: false },
        );
        stream.write('{"format');
        return new Promise((resolve, reject) => {
          const chunks = [];
          let status;
          stream.on('response', (h) => {
            status = h[':status'];
          });
          stream.on('data', (c) => chunks.push(c));
          stream.on('end', () => resolve({ status, text: Buffer.concat(chunks).toString('utf8') }));
          stream.on('error', reject);
        });
      });
      await sleep(200);
      const third = await within(STALL_MS * 6, upload(users[2]), 'a third user\'s upload');
      assert.equal(third.status, 200, third.text);
      for (const reply of await within(STALL_MS * 6, Promise.all(replies), 'the stalled streams')) {
        assert.equal(reply.status, 408);
        assert.deepEqual(JSON.parse(reply.text), { error: TIMED_OUT });
      }
    } finally {
      session.destroy();
    }
    await assertServed(svc, 'after the stalled streams');
    await clear();
  });

  test('an upload whose body keeps coming, slower than the stall time in all, is not cut off', async () => {
    // Pieces every 0.3 of the stall time, for about three stall times in all.
    const text = envelope(600);
    const plain = await rawRequest(svc.port, uploadHead(svc.port, users[0].token, 'config', Buffer.byteLength(text)));
    const h2 = await h2Session(svc.port);
    try {
      const stream = h2.request(
        { ':method': 'PUT', ':path': '/api/v1/sync/bundles/skins', authorization: `Bearer ${users[1].token}`, 'if-match': '0' },
        { endStream: false },
      );
      const h2Reply = new Promise((resolve, reject) => {
        stream.on('response', (h) => resolve(h[':status']));
        stream.on('error', reject);
      });
      await Promise.all([
        trickle((t) => plain.peer.socket.write(t), text, STALL_MS * 0.3, 10),
        trickle((t) => stream.write(t), text, STALL_MS * 0.3, 10).then(() => stream.end()),
      ]);
      plain.peer.socket.end();
      assert.deepEqual((await plain.responses).map((r) => r.status), [200], 'HTTP/1.1');
      assert.equal(await h2Reply, 200, 'HTTP/2');
    } finally {
      h2.destroy();
    }
    await clear();
  });

  test('a login body must arrive within the head time, however steadily it trickles', async () => {
    const body = JSON.stringify({ identifier: 'nobody', password: 'p'.repeat(40), device_name: 'x'.repeat(40) });
    const slow = await rawRequest(svc.port, postHead(svc.port, '/api/v1/auth/login', body.length, 'connection: close\r\n'));
    const started = Date.now();
    // A piece every 0.4 of the stall time: never a stall, but more than the head time in all.
    await trickle((t) => !slow.peer.socket.destroyed && slow.peer.socket.write(t), body, STALL_MS * 0.4, 8);
    const replies = await slow.responses;
    assert.deepEqual(replies.map((r) => r.status), [408]);
    assert.deepEqual(JSON.parse(replies[0].body.toString('utf8')), { error: TIMED_OUT });
    const elapsed = Date.now() - started;
    assert.ok(elapsed >= HEAD_MS * 0.9 && elapsed < HEAD_MS * 2, `cut off after ${elapsed} ms`);

    // One that is in before the head time is read as ever.
    const quick = await rawRequest(svc.port, postHead(svc.port, '/api/v1/auth/login', body.length, 'connection: close\r\n'));
    await trickle((t) => quick.peer.socket.write(t), body, STALL_MS * 0.2, 4);
    const answered = await quick.responses;
    assert.deepEqual(answered.map((r) => r.status), [401]);
    assert.deepEqual(JSON.parse(answered[0].body.toString('utf8')), { error: EXPIRED });
    await assertServed(svc, 'after the slow logins');
  });

  test('admin user creations whose bodies never come hold no login permit', async () => {
    const admin = await seedAdmin(svc, { name: 'stall_admin' });
    const stalled = [];
    for (let i = 0; i < 6; i += 1) {
      const head = postHead(svc.port, '/admin/api/users', 300, `authorization: Bearer ${admin.session.token}\r\nx-korvel-admin: 1\r\n`);
      stalled.push(await rawRequest(svc.port, head, '{"name":'));
    }
    try {
      await sleep(300);
      const login = await svc.post('/api/v1/auth/login', { identifier: 'nobody', password: 'p'.repeat(40) }, { from: nextAddress() });
      assertError(login, 401, EXPIRED, 'a login beside the stalled creations');
      const created = await admin.send('POST', '/admin/api/users', { name: 'made_beside', password: 'p'.repeat(20) });
      assert.equal(created.status, 200, created.text);
      assert.equal(created.json.user.name, 'made_beside');
    } finally {
      for (const { peer } of stalled) peer.socket.destroy();
    }
  });
});

describe('an upload body that stops arriving over TLS', () => {
  let svc;
  before(async () => {
    svc = await startService(
      'sqlite',
      async (servicePort, dir) => {
        const { cert, key } = await makeCertificate(dir);
        return { public_url: `https://127.0.0.1:${servicePort}`, tls_cert: cert, tls_key: key };
      },
      { env: { KORVEL_TEST_BODY_STALL_MS: STALL_MS } },
    );
  });
  after(async () => {
    if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
  });

  test('is answered 408 on the same connection', async () => {
    const user = await svc.db.seedUser({ key_generation: 1, envelope: '{}' });
    const { token } = await svc.db.seedSession({ userId: user.id });
    const stalled = await rawRequest(svc.port, uploadHead(svc.port, token, 'skins', 5000), '{"form', { tls: true });
    const replies = await within(STALL_MS * 6, stalled.responses, 'the stalled upload');
    assert.deepEqual(replies.map((r) => r.status), [408]);
    assert.deepEqual(JSON.parse(replies[0].text), { error: TIMED_OUT });
    await assertServed(svc, 'after the stalled upload', { tls: true });
  });
});
