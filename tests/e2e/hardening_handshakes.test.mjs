// TLS handshakes that a client starts and never finishes: each one holds little until its
// ClientHello has arrived, few are in progress at once, and at that bound the oldest one gives
// way to the newcomer. A normal client (/healthz and a bundle read over TLS) is answered within
// a second while such a flood is held and after it. The bound is made small for the suite
// through its test-only variable.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { bundleEnvelope } from './lib/api_client.mjs';
import { startService } from './lib/harness.mjs';
import { h1, makeCertificate } from './lib/http_client.mjs';
import { assertServed, measureQuietProbe, probeLimit, sleep } from './lib/hostile.mjs';
import { within } from './lib/settle.mjs';

// The first 7 bytes of a ClientHello: a handshake record announcing 512 bytes, its message
// type and the first byte of the message length. The rest never comes.
const HELLO_START = Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00]);

// Loopback sources in turn, each well under the cap of connections per source address.
function sourceOf(i, per = 100) {
  return `127.0.9.${Math.floor(i / per) + 1}`;
}

// A TCP connection that sends the start of a ClientHello; `closed` resolves when the server
// ends it.
function halfOpenHandshake(port, from) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ port, host: '127.0.0.1', localAddress: from });
    let ended = false;
    let settle;
    const closed = new Promise((r) => {
      settle = r;
    });
    const end = () => {
      ended = true;
      settle();
    };
    socket.on('end', end);
    socket.on('close', end);
    socket.on('error', end);
    socket.once('connect', () => {
      socket.write(HELLO_START);
      resolve({ socket, closed, ended: () => ended });
    });
    socket.once('error', reject);
  });
}

function rssBytes(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+) kB$/m.exec(status)[1]) * 1024;
}

async function tlsService(env) {
  return startService(
    'sqlite',
    async (servicePort, dir) => {
      const { cert, key } = await makeCertificate(dir);
      return { public_url: `https://127.0.0.1:${servicePort}`, tls_cert: cert, tls_key: key };
    },
    { env },
  );
}

async function seedProbe(svc) {
  const user = await svc.db.seedUser({ key_generation: 1, envelope: '{}' });
  const { token } = await svc.db.seedSession({ userId: user.id });
  const put = await h1(svc.port, {
    method: 'PUT',
    path: '/api/v1/sync/bundles/config',
    tls: true,
    headers: { authorization: `Bearer ${token}`, 'if-match': '0', 'content-type': 'application/json' },
    body: bundleEnvelope(256),
  });
  assert.equal(put.status, 200, put.text);
  await measureQuietProbe(svc, { tls: true });
  return { token };
}

// /healthz over TLS and the probe's bundle read over TLS, each within a second (more on a machine
// whose quiet probe is slow).
async function assertNormalClient(svc, probe, what) {
  await assertServed(svc, what, { tls: true });
  const read = await within(
    probeLimit(svc),
    h1(svc.port, { path: '/api/v1/sync/bundles/config', tls: true, headers: { authorization: `Bearer ${probe.token}` } }),
    `${what}: bundle read`,
  );
  assert.equal(read.status, 200, `${what}: bundle read`);
}

describe('half-open TLS handshakes', () => {
  const HANDSHAKES = 48;
  let bounded;
  let roomy;
  let probe;
  let roomyProbe;
  before(async () => {
    // A handshake deadline far beyond the tests, so that only the bound ends a handshake.
    bounded = await tlsService({ KORVEL_TEST_HANDSHAKE_MS: 120_000, KORVEL_TEST_TLS_HANDSHAKES: HANDSHAKES });
    roomy = await tlsService({ KORVEL_TEST_HANDSHAKE_MS: 120_000, KORVEL_TEST_TLS_HANDSHAKES: 100_000 });
    probe = await seedProbe(bounded);
    roomyProbe = await seedProbe(roomy);
  });
  after(async () => {
    for (const svc of [bounded, roomy]) {
      if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
    }
  });

  test('at the bound the oldest handshake in progress is dropped for the new one', async () => {
    const total = 3 * HANDSHAKES;
    const peers = [];
    try {
      // One after the other, so that the order in which the server accepts them is known.
      for (let i = 0; i < total; i += 1) peers.push(await halfOpenHandshake(bounded.port, sourceOf(i, 40)));
      const dropped = total - HANDSHAKES;
      await within(10_000, Promise.all(peers.slice(0, dropped).map((p) => p.closed)), 'the oldest handshakes end');
      await sleep(300);
      const open = peers.map((p, i) => (p.ended() ? null : i)).filter((i) => i !== null);
      assert.deepEqual(open, Array.from({ length: HANDSHAKES }, (_, k) => dropped + k), 'the newest handshakes stay');

      await assertNormalClient(bounded, probe, 'while the handshakes are held');
      // The first probe took the place of the oldest one left; once its handshake was done, the
      // second found that place free.
      await within(5000, peers[dropped].closed, 'one more gives way');
      await sleep(300);
      assert.equal(peers.slice(dropped + 1).filter((p) => p.ended()).length, 0, 'the others stay');
    } finally {
      for (const p of peers) p.socket.destroy();
    }
    await sleep(200);
    await assertNormalClient(bounded, probe, 'after the handshakes');
  });

  test('a handshake whose ClientHello has not arrived holds little memory', async () => {
    const count = 800;
    const pid = roomy.server.child.pid;
    await assertNormalClient(roomy, roomyProbe, 'before the flood');
    const base = rssBytes(pid);
    const peers = [];
    try {
      for (let i = 0; i < count; i += 1) peers.push(await halfOpenHandshake(roomy.port, sourceOf(i)));
      await sleep(1000);
      assert.equal(peers.filter((p) => p.ended()).length, 0, 'every handshake is still in progress');
      await assertNormalClient(roomy, roomyProbe, 'while the handshakes are held');
      const grown = rssBytes(pid) - base;
      // A handshake with its buffers set up costs far more than this.
      assert.ok(grown < count * 24 * 1024, `${Math.round(grown / count)} bytes per half-open handshake`);
    } finally {
      for (const p of peers) p.socket.destroy();
    }
    await assertNormalClient(roomy, roomyProbe, 'after the flood');
  });
});
