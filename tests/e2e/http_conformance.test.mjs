// What HTTP/1.1 and HTTP/2 themselves require of the service, beside what the API answers: a
// Date on every response, the Bearer challenge on every 401, the Host rules, request framing,
// and how HTTP/2 connections end (GOAWAY) and which protocol a TLS connection speaks once ALPN
// has chosen. Raw sockets and raw HTTP/2 frames, over plain TCP (h2c) and TLS, on each engine.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { pgSkipReason } from './lib/db.mjs';
import { readLogLines, startService } from './lib/harness.mjs';
import { H2, H2_PREFACE as PREFACE, openH2, openRaw, sleep } from './lib/hostile.mjs';
import { eventually, h1, h2, h2Session, makeCertificate, parseResponses, rawExchange } from './lib/http_client.mjs';

const EXPIRED = '登录已失效，请重新登录';
const NO_ERROR = 0;
const PROTOCOL_ERROR = 1;
const IMF_FIXDATE = /^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT$/;
// Generous: the point is that the connection ends at all, not when exactly.
const ENDS_WITHIN_MS = 8000;

function assertDate(response, what) {
  const dates = response.headerList.filter(([n]) => n === 'date').map(([, v]) => v);
  assert.equal(dates.length, 1, `${what}: one date field (${JSON.stringify(response.headerList)})`);
  assert.match(dates[0], IMF_FIXDATE, what);
  const at = Date.parse(dates[0]);
  assert.equal(new Date(at).toUTCString(), dates[0], `${what}: a real date`);
  // The server's clock is this machine's: only a wrong clock source would be far off.
  assert.ok(Math.abs(at - Date.now()) < 10 * 60_000, `${what}: ${dates[0]} is now`);
}

function assertChallenge(response, what) {
  assert.equal(response.status, 401, `${what}: status (${response.text})`);
  const challenges = response.headerList.filter(([n]) => n === 'www-authenticate').map(([, v]) => v);
  assert.deepEqual(challenges, ['Bearer'], what);
}


async function endsWithin(closed, what) {
  const outcome = await Promise.race([closed.then(() => 'closed'), sleep(ENDS_WITHIN_MS).then(() => 'still open')]);
  assert.equal(outcome, 'closed', what);
}

async function until(probe, what) {
  const deadline = Date.now() + ENDS_WITHIN_MS;
  while (!probe()) {
    if (Date.now() > deadline) throw new Error(`${what} not reached`);
    await sleep(20);
  }
}

function tlsConfig() {
  return async (servicePort, dir) => {
    const { cert, key } = await makeCertificate(dir);
    return { public_url: `https://127.0.0.1:${servicePort}`, tls_cert: cert, tls_key: key };
  };
}

for (const engine of ['sqlite', 'postgres']) {
  describe(`HTTP conformance on ${engine}`, { skip: engine === 'postgres' ? pgSkipReason() ?? false : false }, () => {
    let plain;
    let secure;
    let token;

    before(async () => {
      [plain, secure] = await Promise.all([startService(engine), startService(engine, tlsConfig())]);
      const user = await plain.db.seedUser({ name: 'conformance' });
      token = (await plain.db.seedSession({ userId: user.id })).token;
    });

    after(async () => {
      for (const svc of [plain, secure]) {
        if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null }, svc.server.stderr());
      }
    });

    const head = (port, path = '/healthz') => [[':method', 'GET'], [':scheme', 'http'], [':path', path], [':authority', `127.0.0.1:${port}`]];

    test('every response carries one Date, an IMF-fixdate of now', async () => {
      const h1Cases = [
        ['200', { path: '/healthz' }],
        ['401', { path: '/api/v1/account' }],
        ['404', { path: '/nowhere', headers: { authorization: `Bearer ${token}` } }],
        ['HEAD', { method: 'HEAD', path: '/healthz' }],
        ['refused by the server itself', { path: '/healthz', headers: { host: ['a', 'b'] } }],
      ];
      for (const [what, request] of h1Cases) {
        assertDate(await h1(plain.port, request), `HTTP/1.1 ${what}`);
        assertDate(await h1(secure.port, { ...request, tls: true }), `HTTP/1.1 over TLS ${what}`);
      }
      for (const [svc, tls] of [[plain, false], [secure, true]]) {
        const session = await h2Session(svc.port, { tls });
        try {
          for (const [what, request] of [['200', { path: '/healthz' }], ['401', { path: '/api/v1/account' }], ['HEAD', { method: 'HEAD', path: '/healthz' }]]) {
            assertDate(await h2(session, request), `HTTP/2${tls ? ' over TLS' : ''} ${what}`);
          }
        } finally {
          session.close();
        }
      }
    });

    test('every 401 carries the Bearer challenge, with its status and body as before', async () => {
      const cases = [
        ['no session', { path: '/api/v1/account' }],
        ['an unknown token', { path: '/api/v1/account', headers: { authorization: `Bearer ${'z'.repeat(40)}` } }],
        ['an unknown path without a session', { path: '/nowhere' }],
        ['HEAD without a session', { method: 'HEAD', path: '/healthz' }],
        ['a failed login', {
          method: 'POST', path: '/api/v1/auth/login', headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ identifier: 'nobody', password: 'not-the-password-1' }),
        }],
      ];
      for (const [what, request] of cases) {
        const response = await h1(plain.port, request);
        assertChallenge(response, `HTTP/1.1 ${what}`);
        if (request.method !== 'HEAD') assert.deepEqual(response.json(), { error: EXPIRED }, what);
      }
      const session = await h2Session(plain.port);
      try {
        for (const [what, request] of cases) {
          const response = await h2(session, request);
          assertChallenge(response, `HTTP/2 ${what}`);
          if (request.method !== 'HEAD') assert.deepEqual(response.json(), { error: EXPIRED }, what);
        }
      } finally {
        session.close();
      }
      // A reply that is not 401 carries none.
      const ok = await h1(plain.port, { path: '/api/v1/account', headers: { authorization: `Bearer ${token}` } });
      assert.equal(ok.status, 200, ok.text);
      assert.equal(ok.headers['www-authenticate'], undefined);
    });

    test('Host: one valid host[:port] or none is served; two, or a malformed one, is 400 and close', async () => {
      const request = (hosts) => {
        const lines = hosts.map((h) => `Host: ${h}\r\n`).join('');
        // A second request right behind: a refused one must not be followed by anything.
        return `GET /healthz HTTP/1.1\r\n${lines}\r\nGET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n`;
      };
      const served = [[], ['127.0.0.1'], [`127.0.0.1:${plain.port}`], ['[::1]:8787'], ['korvel.test'], ['a-b.example_c~d:1'], ['%41b'], ['']];
      for (const hosts of served) {
        const responses = await rawExchange({ port: plain.port }, request(hosts));
        assert.deepEqual(responses.map((r) => r.status), [200, 200], `Host ${JSON.stringify(hosts)}`);
      }
      const refused = [
        ['127.0.0.1', '127.0.0.1'], ['a', 'b'], ['a b'], ['a, b'], ['a,b'], ['user@127.0.0.1'], ['a@b'],
        ['127.0.0.1:80x'], ['[::1'], ['[::1]x'], ['a/b'], ['a:1:2'], ['http://a'],
      ];
      for (const hosts of refused) {
        for (const tls of [false, true]) {
          const responses = await rawExchange({ port: tls ? secure.port : plain.port, tls }, request(hosts));
          const what = `Host ${JSON.stringify(hosts)}${tls ? ' over TLS' : ''}`;
          assert.deepEqual(responses.map((r) => r.status), [400], what);
          assert.equal(responses[0].headers.connection, 'close', what);
        }
      }
    });

    test('empty lines before a request line are skipped', async () => {
      const get = `GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`;
      const last = `GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`;
      const cases = [
        ['one before the first request', `\r\n${last}`, 1],
        ['several before the first request', `\r\n\r\n\r\n${last}`, 1],
        ['between pipelined requests', `${get}\r\n\r\n${last}`, 2],
        ['sent apart from the request', async (socket) => {
          socket.write('\r\n');
          await sleep(50);
          socket.write('\r');
          await sleep(50);
          socket.write(`\n${last}`);
        }, 1],
      ];
      for (const [what, bytes, count] of cases) {
        const responses = await rawExchange({ port: plain.port }, bytes);
        assert.deepEqual(responses.map((r) => r.status), Array(count).fill(200), what);
      }
    });

    test('an HTTP/1.0 request with Transfer-Encoding is answered, then the connection closes', async () => {
      const body = JSON.stringify({ identifier: 'nobody', password: 'not-the-password-1' });
      const chunked = `${body.length.toString(16)}\r\n${body}\r\n0\r\n\r\n`;
      const bytes = `POST /api/v1/auth/login HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n` +
        `Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n${chunked}` +
        `GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n`;
      const responses = await rawExchange({ port: plain.port }, bytes);
      assert.deepEqual(responses.map((r) => r.status), [401], 'the body was read, the next request not served');
      assert.deepEqual(responses[0].json(), { error: EXPIRED });
      assert.notEqual(responses[0].headers.connection, 'keep-alive');
      // The same request over HTTP/1.1 keeps the connection.
      const again = await rawExchange({ port: plain.port }, bytes.replaceAll('HTTP/1.0', 'HTTP/1.1').replace(/Connection: keep-alive\r\n\r\n$/, 'Connection: close\r\n\r\n'));
      assert.deepEqual(again.map((r) => r.status), [401, 200]);
    });

    test('a transfer coding the server does not implement ahead of chunked is 501 and close', async () => {
      const codings = [['gzip, chunked'], ['foo, chunked'], ['GZIP,chunked'], ['gzip', 'chunked'], ['identity, chunked']];
      for (const list of codings) {
        for (const tls of [false, true]) {
          const fields = list.map((c) => `Transfer-Encoding: ${c}\r\n`).join('');
          const bytes = `POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n${fields}\r\n2\r\n{}\r\n0\r\n\r\n` +
            `GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`;
          const responses = await rawExchange({ port: tls ? secure.port : plain.port, tls }, bytes);
          const what = `${JSON.stringify(list)}${tls ? ' over TLS' : ''}`;
          assert.deepEqual(responses.map((r) => r.status), [501], what);
          assert.equal(responses[0].headers.connection, 'close', what);
          assertDate(responses[0], what);
        }
      }
      // Chunked alone is served; a list that does not end in chunked stays 400.
      const ok = await rawExchange({ port: plain.port },
        'POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n');
      assert.equal(ok.length, 1);
      assert.notEqual(ok[0].status, 501);
      const notLast = await rawExchange({ port: plain.port },
        'POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n2\r\n{}\r\n0\r\n\r\n');
      assert.deepEqual(notLast.map((r) => r.status), [400]);
    });

    test('a request target longer than 8 KiB is 414 and close, and never reaches the service', async () => {
      const atLimit = `/healthz?${'a'.repeat(8192 - '/healthz?'.length)}`;
      const next = 'GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n';
      const cases = [
        ['a target of 8 KiB', atLimit, [200, 200]],
        ['one byte more', `${atLimit}a`, [414]],
        ['21,000 escapes, within the head limit', `/${'%41'.repeat(21_000)}`, [414]],
        ['an absolute-form target, counted as sent', `http://127.0.0.1${atLimit}`, [414]],
      ];
      for (const [what, target, statuses] of cases) {
        for (const [svc, tls] of [[plain, false], [secure, true]]) {
          const label = `${what}${tls ? ' over TLS' : ''}`;
          const responses = await rawExchange({ port: svc.port, tls }, `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n${next}`);
          assert.deepEqual(responses.map((r) => r.status), statuses, label);
          if (statuses[0] === 414) {
            assert.equal(responses[0].headers.connection, 'close', label);
            assertDate(responses[0], label);
          }
        }
      }
      // The request log has the marker that came after the refused ones, and none of them.
      const marker = await h1(plain.port, { path: '/after-long-targets' });
      assert.equal(marker.status, 401);
      const lines = await eventually(async () => {
        const all = (await readLogLines(plain.dataDir)).filter((l) => l.fields?.message === 'http');
        return all.some((l) => l.fields.path === '/after-long-targets') ? all : null;
      }, { what: 'the marker request logged' });
      assert.deepEqual(lines.filter((l) => l.fields.path.length > 8192).map((l) => l.fields.path.length), []);
    });

    test('a folded header line (obs-fold) is 400 and close, whatever field it continues', async () => {
      const next = 'GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n';
      const login = 'POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n';
      const cases = [
        // Read as a length, the fold would frame "hello" as a body and serve the request behind it.
        ['Content-Length continued on the next line', `${login}Content-Length:\r\n 5\r\n\r\nhello${next}`],
        ['Content-Length with a folded tail', `${login}Content-Length: 2\r\n\t0\r\n\r\n{}${next}`],
        ['Transfer-Encoding continued', `${login}Transfer-Encoding:\r\n chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n${next}`],
        ['an ordinary field continued by a tab', `GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: a\r\n\tb\r\n\r\n${next}`],
        ['a field line continued twice', `GET /healthz HTTP/1.1\r\nX-Note: a\r\n b\r\n c\r\nHost: 127.0.0.1\r\n\r\n${next}`],
        ['whitespace before the first field', `GET /healthz HTTP/1.1\r\n Host: 127.0.0.1\r\n\r\n${next}`],
      ];
      for (const [what, bytes] of cases) {
        for (const [svc, tls] of [[plain, false], [secure, true]]) {
          const label = `${what}${tls ? ' over TLS' : ''}`;
          const responses = await rawExchange({ port: svc.port, tls }, bytes);
          assert.deepEqual(responses.map((r) => r.status), [400], label);
          assert.equal(responses[0].headers.connection, 'close', label);
        }
      }
      // Spaces inside a field value, and around it, are no fold.
      const served = await rawExchange({ port: plain.port }, `GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note:  a  b \t\r\n\r\n${next}`);
      assert.deepEqual(served.map((r) => r.status), [200, 200]);
    });

    test('HTTP versions: another major version is 505 and close; a later 1.x is served as HTTP/1.1', async () => {
      const next = 'GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n';
      const request = (version) => `GET /healthz ${version}\r\nHost: 127.0.0.1\r\n\r\n${next}`;
      const cases = [
        ['HTTP/2.0', request('HTTP/2.0'), [505]],
        ['HTTP/3.0', request('HTTP/3.0'), [505]],
        ['HTTP/0.9', request('HTTP/0.9'), [505]],
        ['HTTP/1.2', request('HTTP/1.2'), [200, 200]],
        ['HTTP/1.9', request('HTTP/1.9'), [200, 200]],
        ['HTTP/1.1', request('HTTP/1.1'), [200, 200]],
        ['HTTP/1.0', `GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n`, [200]],
        // Not a version at all: the request line is malformed.
        ['HTTP/1.10', request('HTTP/1.10'), [400]],
        ['HTTP/2', request('HTTP/2'), [400]],
        ['http/1.1', request('http/1.1'), [400]],
      ];
      for (const [what, bytes, statuses] of cases) {
        for (const [svc, tls] of [[plain, false], [secure, true]]) {
          const label = `${what}${tls ? ' over TLS' : ''}`;
          const responses = await rawExchange({ port: svc.port, tls }, bytes);
          assert.deepEqual(responses.map((r) => r.status), statuses, label);
          if (statuses[0] !== 200) assert.equal(responses[0].headers.connection, 'close', label);
          // Every answer speaks HTTP/1.1, the later minor versions' included.
          if (what !== 'HTTP/1.0') assert.ok(responses[0].raw.toString('latin1').startsWith(`HTTP/1.1 ${statuses[0]} `), label);
        }
      }
      // The HTTP/2 preface on a TLS connection whose ALPN chose http/1.1 is a request line of
      // version 2.0 there.
      const peer = await openRaw({ port: secure.port, tls: true, alpn: ['http/1.1'] });
      assert.equal(peer.socket.alpnProtocol, 'http/1.1');
      peer.socket.write(PREFACE);
      await endsWithin(peer.closed, 'the preface after ALPN http/1.1');
      const [refused, ...rest] = parseResponses(peer.data());
      peer.socket.destroy();
      assert.equal(refused.status, 505);
      assert.equal(refused.headers.connection, 'close');
      assert.deepEqual(rest, []);
    });

    test('HTTP/2: HEADERS that would open a stream below one already opened is a connection error PROTOCOL_ERROR', async () => {
      const responded = (h, id) => h.frames.some((f) => f.stream === id && (f.type === H2.DATA || f.type === H2.HEADERS) && f.flags & 1);
      const pinged = async (h, what) => {
        const before = h.frames.filter((f) => f.type === H2.PING).length;
        h.send(H2.PING, 0, 0, Buffer.from('still-up'));
        await until(() => h.frames.filter((f) => f.type === H2.PING).length > before, what);
        assert.equal(h.goaway(), undefined, what);
      };

      // An id the client skipped can no longer be opened.
      const skipped = await openH2({ port: plain.port });
      skipped.request(1, head(plain.port));
      skipped.request(7, head(plain.port));
      await until(() => responded(skipped, 1) && responded(skipped, 7), 'two responses');
      await pinged(skipped, 'skipping ids is allowed');
      skipped.request(5, head(plain.port));
      await endsWithin(skipped.closed, 'skipped id: the connection ends');
      assert.deepEqual(skipped.goaway(), { lastStream: 7, code: PROTOCOL_ERROR });
      skipped.socket.destroy();

      // Nor can an id used long ago, whose stream the server no longer holds. A late HEADERS on
      // a stream the server reset is ignored: the client may have sent it before the reset came.
      const h = await openH2({ port: plain.port });
      h.request(1, [...head(plain.port), ['connection', 'close']]);
      await until(() => h.frames.some((f) => f.type === H2.RST_STREAM && f.stream === 1), 'stream 1 reset');
      let next = 3;
      for (let batch = 0; batch < 4; batch++) {
        const ids = [];
        for (let i = 0; i < 50; i++, next += 2) {
          h.request(next, head(plain.port));
          ids.push(next);
        }
        await until(() => ids.every((id) => responded(h, id)), `batch ${batch}`);
      }
      const last = next - 2;
      h.request(1, head(plain.port));
      await pinged(h, 'a HEADERS on the stream that was reset is ignored');
      h.request(3, head(plain.port));
      await endsWithin(h.closed, 'an old id: the connection ends');
      assert.deepEqual(h.goaway(), { lastStream: last, code: PROTOCOL_ERROR });
      h.socket.destroy();
    });

    test('HTTP/2: bytes that begin as the preface but break it get GOAWAY PROTOCOL_ERROR, not HTTP/1.1', async () => {
      const broken = ['PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n', 'PRI * HTTP/2.0\r\nHost: x\r\n\r\n', `${PREFACE.slice(0, 21)}X\r\n\r\n`];
      for (const bytes of broken) {
        const h = await openH2({ port: plain.port, preface: false });
        h.socket.write(bytes);
        await endsWithin(h.closed, JSON.stringify(bytes));
        assert.ok(!h.data().toString('latin1').startsWith('HTTP/'), `${JSON.stringify(bytes)}: ${h.data().toString('latin1').slice(0, 40)}`);
        assert.equal(h.frames[0]?.type, H2.SETTINGS, 'the server preface comes first');
        assert.deepEqual(h.goaway(), { lastStream: 0, code: PROTOCOL_ERROR }, JSON.stringify(bytes));
        h.socket.destroy();
      }
      // A request line that only starts like the preface is HTTP/1.1's to refuse.
      const [refused] = await rawExchange({ port: plain.port }, 'PRI / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n');
      assert.equal(refused.status, 401);
    });

    test('TLS: after ALPN h2 only HTTP/2 is spoken, after http/1.1 only HTTP/1.1', async () => {
      // h2 chosen, HTTP/1.1 sent: a connection error, not an HTTP/1.1 reply.
      const h = await openH2({ port: secure.port, tls: true, alpn: ['h2'], preface: false });
      assert.equal(h.socket.alpnProtocol, 'h2');
      h.socket.write(`GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`);
      await endsWithin(h.closed, 'h2 chosen, HTTP/1.1 sent');
      assert.ok(!h.data().toString('latin1').startsWith('HTTP/'), h.data().toString('latin1').slice(0, 40));
      assert.deepEqual(h.goaway(), { lastStream: 0, code: PROTOCOL_ERROR });
      h.socket.destroy();

      // h2 chosen and spoken: served.
      const good = await openH2({ port: secure.port, tls: true, alpn: ['h2'] });
      good.request(1, head(secure.port));
      await until(() => good.frames.some((f) => f.type === H2.HEADERS && f.stream === 1), 'the h2 response');
      good.socket.destroy();

      // http/1.1 chosen, the HTTP/2 preface sent: answered in HTTP/1.1 only.
      const peer = await openRaw({ port: secure.port, tls: true, alpn: ['http/1.1'] });
      assert.equal(peer.socket.alpnProtocol, 'http/1.1');
      peer.socket.write(PREFACE);
      await endsWithin(peer.closed, 'http/1.1 chosen, HTTP/2 sent');
      const text = peer.data().toString('latin1');
      assert.match(text, /^HTTP\/1\.1 (400|505) /, text.slice(0, 80));
      peer.socket.destroy();
    });

    test('HTTP/2 connections the server ends get a GOAWAY first: idle deadline and stop', async () => {
      const svc = await startService(engine, {}, { env: { KORVEL_TEST_H2_IDLE_MS: 400 } });
      let stopped = false;
      try {
        const idle = await openH2({ port: svc.port });
        idle.request(1, head(svc.port));
        await endsWithin(idle.closed, 'the idle connection ends');
        assert.deepEqual(idle.goaway(), { lastStream: 1, code: NO_ERROR }, 'idle');
        idle.socket.destroy();

        const quiet = await openH2({ port: svc.port });
        await until(() => quiet.frames.some((f) => f.type === H2.SETTINGS), 'the server preface');
        // A request under way when the stop comes, its body still to be sent.
        const busy = await openH2({ port: svc.port });
        busy.request(1, [[':method', 'POST'], [':scheme', 'http'], [':path', '/api/v1/auth/login'],
          [':authority', `127.0.0.1:${svc.port}`], ['content-type', 'application/json']], { endStream: false });
        await until(() => busy.frames.some((f) => f.type === H2.SETTINGS), 'the server preface');
        await sleep(100);
        const ended = svc.stop();
        stopped = true;
        await endsWithin(quiet.closed, 'the connection ends at stop');
        assert.deepEqual(quiet.goaway(), { lastStream: 0, code: NO_ERROR }, 'stop');
        quiet.socket.destroy();
        await until(() => busy.goaway(), 'the GOAWAY of the stop');
        assert.deepEqual(busy.goaway(), { lastStream: 1, code: NO_ERROR }, 'stop, one stream under way');
        // Past the GOAWAY, frames of streams above the one it named are ignored, not errors.
        busy.request(3, head(svc.port), { endStream: false });
        busy.request(3, [['x-trailer', '1']]);
        busy.send(H2.DATA, 1, 1, Buffer.from('{}'));
        await endsWithin(busy.closed, 'the connection ends once its stream is answered');
        assert.ok(busy.frames.some((f) => f.type === H2.HEADERS && f.stream === 1), 'stream 1 answered');
        assert.deepEqual(busy.frames.filter((f) => f.type === H2.GOAWAY).map((f) => f.payload.readUInt32BE(4)), [NO_ERROR]);
        busy.socket.destroy();
        assert.deepEqual(await ended, { status: 0, signal: null }, svc.server.stderr());
      } finally {
        if (!stopped) await svc.stop();
      }
    });
  });
}
