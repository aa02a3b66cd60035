// Downloads that one HTTP/2 client multiplexes on one connection all complete: past what the
// connection may hold unsent, further handlers wait for the peer to take bytes, and the replies
// of those already running are sent, not reset. Two downloads of about 14.7 MB and four of
// about 5 MB at once, over h2c and TLS, with node:http2 and, where they are installed, curl and
// h2load; one client reads its downloads in another order than it asked for them. A peer whose
// windows stay shut gets no reset stream either: it is dropped once it has taken nothing for the
// write deadline.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import http2 from 'node:http2';
import { after, before, describe, test } from 'node:test';

import { bundleEnvelope as envelope } from './lib/api_client.mjs';
import { startService } from './lib/harness.mjs';
import { h2, h2Session, makeCertificate, runTool } from './lib/http_client.mjs';
import { H2, assertServed, openH2 } from './lib/hostile.mjs';
import { within } from './lib/settle.mjs';

// Ciphertext sizes whose download replies (base64 and the envelope's members) are about 14.7 MB
// and 5 MB.
const LARGE = 11_000_000;
const MEDIUM = 3_750_000;
// Long enough that no reader that keeps reading is cut on a busy machine, short enough that a
// shut window is seen to end the connection within the suite.
const WRITE_STALL_MS = 10_000;

// A session with the windows a browser opens (6 MB a stream, 15 MB the connection), rather than
// node's 64 KiB, which over TLS makes a large transfer slow.
function browserLikeSession(port, tls) {
  return new Promise((resolve, reject) => {
    const session = http2.connect(`${tls ? 'https' : 'http'}://127.0.0.1:${port}`, {
      rejectUnauthorized: false,
      ALPNProtocols: ['h2'],
      settings: { initialWindowSize: 6 * 1024 * 1024 },
    });
    session.once('connect', () => {
      session.setLocalWindowSize(15 * 1024 * 1024);
      resolve(session);
    });
    session.once('error', reject);
  });
}

const onPath = (tool) => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0;

const cases = [
  { what: 'h2c', tls: false },
  { what: 'TLS', tls: true },
];

for (const { what, tls } of cases) {
  describe(`downloads multiplexed on one HTTP/2 connection over ${what}`, () => {
    let svc;
    let user;
    let token;
    let base;
    const sizes = {};
    before(async () => {
      const config = tls
        ? async (port, dir) => {
            const { cert, key } = await makeCertificate(dir);
            return { public_url: `https://127.0.0.1:${port}`, tls_cert: cert, tls_key: key };
          }
        : {};
      svc = await startService('sqlite', config, { env: { KORVEL_TEST_WRITE_STALL_MS: WRITE_STALL_MS } });
      base = `${tls ? 'https' : 'http'}://127.0.0.1:${svc.port}`;
      user = await svc.db.seedUser({ key_generation: 1, envelope: '{}' });
      token = (await svc.db.seedSession({ userId: user.id })).token;
      const session = await h2Session(svc.port, { tls });
      try {
        for (const [namespace, size] of [['skins', LARGE], ['lexicon', MEDIUM]]) {
          const put = await h2(session, {
            method: 'PUT',
            path: `/api/v1/sync/bundles/${namespace}`,
            headers: { authorization: `Bearer ${token}`, 'if-match': '0', 'content-type': 'application/json' },
            body: envelope(size),
          });
          assert.equal(put.status, 200, put.text);
          const got = await h2(session, { path: `/api/v1/sync/bundles/${namespace}`, headers: { authorization: `Bearer ${token}` } });
          assert.equal(got.status, 200);
          sizes[namespace] = got.body.length;
        }
      } finally {
        session.destroy();
      }
      assert.ok(sizes.skins > 14_500_000 && sizes.lexicon > 4_900_000, JSON.stringify(sizes));
    });
    after(async () => {
      if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
    });

    const downloads = async () =>
      Number((await svc.db.sql("SELECT COUNT(*) AS n FROM kr_events WHERE action='download' AND user_id=$1", [user.id]))[0].n);
    const namespaces = ['skins', 'skins', 'lexicon', 'lexicon', 'lexicon', 'lexicon'];

    test('two 14.7 MB and four 5 MB downloads at once all arrive whole', async () => {
      const before = await downloads();
      const session = await browserLikeSession(svc.port, tls);
      try {
        const settled = await within(300_000, Promise.allSettled(namespaces.map((namespace) =>
          h2(session, { path: `/api/v1/sync/bundles/${namespace}`, headers: { authorization: `Bearer ${token}` } }))),
        'the six downloads');
        const outcome = settled.map((s, i) =>
          s.status === 'fulfilled' ? `${namespaces[i]} ${s.value.status} ${s.value.body.length}` : `${namespaces[i]} ${s.reason.message}`);
        assert.deepEqual(outcome, namespaces.map((namespace) => `${namespace} 200 ${sizes[namespace]}`));
      } finally {
        session.destroy();
      }
      assert.equal((await downloads()) - before, namespaces.length, 'one event per download sent');
      await assertServed(svc, 'after the downloads', { tls });
    });

    test('a client that waits for the second answer before it reads the first gets it', async () => {
      // node's small windows: the first reply stays far past what the connection may hold unsent.
      const session = await h2Session(svc.port, { tls });
      try {
        const path = '/api/v1/sync/bundles/skins';
        const first = session.request({ ':path': path, authorization: `Bearer ${token}` });
        // Not read: the client's window for it stays shut once its buffer is full.
        first.pause();
        const second = session.request({ ':path': path, authorization: `Bearer ${token}` });
        const head = await within(WRITE_STALL_MS, new Promise((resolve, reject) => {
          second.on('response', resolve);
          second.on('error', reject);
          session.on('close', () => reject(new Error('the connection ended')));
        }), 'the second answer');
        assert.equal(head[':status'], 200);
        const bodies = await within(300_000, Promise.all([first, second].map((stream) => new Promise((resolve, reject) => {
          let n = 0;
          stream.on('data', (chunk) => {
            n += chunk.length;
          });
          stream.on('end', () => resolve(n));
          stream.on('error', reject);
          stream.resume();
        }))), 'both bodies');
        assert.deepEqual(bodies, [sizes.skins, sizes.skins]);
      } finally {
        session.destroy();
      }
    });

    // curl 7.88 fails a second transfer multiplexed on a prior-knowledge (h2c) connection on its
    // own side, before it sends anything; over TLS it negotiates h2 by ALPN.
    const curlSkip = !onPath('curl') ? 'curl is not installed' : !tls && 'curl multiplexes over TLS only';
    test('curl -Z over HTTP/2 gets both large downloads', { skip: curlSkip }, async () => {
      const url = `${base}/api/v1/sync/bundles/skins`;
      const out = await runTool('curl', ['-sS', '-k', '--http2', '-Z',
        '-H', `authorization: Bearer ${token}`, '-w', '%{http_version} %{http_code} %{size_download}\\n',
        '-o', '/dev/null', '-o', '/dev/null', url, url]);
      assert.deepEqual(out.trim().split('\n'), [`2 200 ${sizes.skins}`, `2 200 ${sizes.skins}`]);
    });

    test('h2load with four streams on one connection has no failed request', { skip: !onPath('h2load') && 'h2load is not installed' }, async () => {
      const out = await runTool('h2load', ['-n', '12', '-c', '1', '-m', '4', '-H', `authorization: Bearer ${token}`,
        `${base}/api/v1/sync/bundles/lexicon`]);
      assert.match(out, /requests: 12 total, 12 started, 12 done, 12 succeeded, 0 failed, 0 errored/, out);
      assert.match(out, /status codes: 12 2xx/, out);
    });

    test('a peer whose windows stay shut gets no reset stream, and is dropped after the write deadline', async () => {
      const before = await downloads();
      const h = await openH2({ port: svc.port, tls, alpn: ['h2'], settings: [[4, 0]] }); // INITIAL_WINDOW_SIZE 0
      try {
        // In one write, so that every handler starts before the first reply is held.
        h.socket.cork();
        namespaces.forEach((namespace, i) => h.request(1 + 2 * i, [[':method', 'GET'], [':scheme', tls ? 'https' : 'http'],
          [':path', `/api/v1/sync/bundles/${namespace}`], [':authority', `127.0.0.1:${svc.port}`], ['authorization', `Bearer ${token}`]]));
        h.socket.uncork();
        await within(WRITE_STALL_MS * 3, h.closed, 'the end of the connection');
        // Replies were built while the first waited for a window that never opened.
        const built = (await downloads()) - before;
        assert.ok(built >= 2, `${built} replies were built before the write deadline`);
        const resets = h.frames.filter((f) => f.type === H2.RST_STREAM).map((f) => `${f.stream}: ${f.payload.readUInt32BE(0)}`);
        assert.deepEqual(resets, [], 'streams reset');
        const heads = h.frames.filter((f) => f.type === H2.HEADERS).length;
        assert.ok(heads >= 1, 'the first reply began');
      } finally {
        h.socket.destroy();
      }
      await assertServed(svc, 'after the shut windows', { tls });
    });
  });
}
