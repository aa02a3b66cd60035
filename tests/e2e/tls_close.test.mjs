// How HTTP/1.1 connections over TLS end: every close the server decides, after a refusal too,
// says close_notify first (RFC 8446 6.1); and a plain HTTP request on the HTTPS port is answered
// in the clear with 400 and the https:// address to use, then closed.
import assert from 'node:assert/strict';
import net from 'node:net';
import tls from 'node:tls';
import { after, before, describe, test } from 'node:test';

import { startService } from './lib/harness.mjs';
import { makeCertificate, parseResponses, rawExchange } from './lib/http_client.mjs';

const ALERT = 21;

// A TCP relay in front of the service that keeps what the server sent on each connection, so
// that a test can read the TLS records themselves. Over TLS 1.2 an alert record keeps its
// content type in the clear, and the only alert of a normal end is close_notify.
async function recordingRelay(targetPort) {
  const connections = [];
  const server = net.createServer((client) => {
    const upstream = net.connect({ port: targetPort, host: '127.0.0.1' });
    const record = { fromServer: [], closed: null };
    record.closed = new Promise((resolve) => upstream.on('close', resolve));
    connections.push(record);
    upstream.on('data', (chunk) => {
      record.fromServer.push(chunk);
      client.write(chunk);
    });
    client.on('data', (chunk) => upstream.write(chunk));
    upstream.on('end', () => client.end());
    client.on('end', () => upstream.end());
    for (const side of [client, upstream]) side.on('error', () => {});
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { port: server.address().port, connections, close: () => new Promise((r) => server.close(r)) };
}

function recordTypes(bytes) {
  const types = [];
  for (let at = 0; at + 5 <= bytes.length; at += 5 + bytes.readUInt16BE(at + 3)) types.push(bytes[at]);
  return types;
}

// Sends `bytes` over TLS 1.2 through the relay and reads until the server ends the connection;
// resolves the responses and the content types of the records the server sent.
async function exchangeOverTls12(relay, bytes) {
  const socket = tls.connect({
    port: relay.port,
    host: '127.0.0.1',
    rejectUnauthorized: false,
    ALPNProtocols: ['http/1.1'],
    maxVersion: 'TLSv1.2',
  });
  await new Promise((resolve, reject) => {
    socket.once('secureConnect', resolve);
    socket.once('error', reject);
  });
  const record = relay.connections.at(-1);
  const chunks = [];
  const ended = new Promise((resolve) => {
    socket.on('data', (c) => chunks.push(c));
    socket.on('end', resolve);
    socket.on('close', resolve);
    socket.on('error', resolve);
  });
  socket.write(bytes);
  await ended;
  socket.destroy();
  await record.closed;
  return { responses: parseResponses(Buffer.concat(chunks)), types: recordTypes(Buffer.concat(record.fromServer)) };
}

describe('TLS connections the server ends', () => {
  let svc;
  let plainSvc;
  let relay;
  let token;

  before(async () => {
    const tlsSettings = (publicUrl) => async (servicePort, dir) => {
      const { cert, key } = await makeCertificate(dir);
      return { public_url: publicUrl(servicePort), tls_cert: cert, tls_key: key };
    };
    svc = await startService('sqlite', tlsSettings((p) => `https://127.0.0.1:${p}`));
    plainSvc = await startService('sqlite', tlsSettings((p) => `http://127.0.0.1:${p}`));
    relay = await recordingRelay(svc.port);
    const user = await svc.db.seedUser({ key_generation: 1, envelope: '{}' });
    token = (await svc.db.seedSession({ userId: user.id })).token;
  });

  after(async () => {
    await relay?.close();
    for (const s of [svc, plainSvc]) {
      if (s) assert.deepEqual(await s.stop(), { status: 0, signal: null }, s.server.stderr());
    }
  });

  test('close_notify goes out before every close, after a refusal too', async () => {
    const host = `127.0.0.1:${svc.port}`;
    const cases = [
      { what: 'a plain close', status: 200, bytes: `GET /healthz HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n` },
      { what: 'a folded field line (400)', status: 400, bytes: `GET /healthz HTTP/1.1\r\nHost: ${host}\r\nX-A: 1\r\n folded\r\n\r\n` },
      { what: 'another major version (505)', status: 505, bytes: `GET /healthz HTTP/2.0\r\nHost: ${host}\r\n\r\n` },
      {
        what: 'a body over the limit (413)',
        status: 413,
        bytes: `POST /api/v1/auth/login HTTP/1.1\r\nHost: ${host}\r\nContent-Length: 100000\r\n\r\n{"identifier":`,
      },
      {
        what: 'a body without a session (401)',
        status: 401,
        bytes: `PUT /api/v1/sync/bundles/config HTTP/1.1\r\nHost: ${host}\r\nIf-Match: 0\r\nContent-Length: 10\r\n\r\n0123456789`,
      },
      {
        what: 'an upload announced too large (413)',
        status: 413,
        bytes:
          `PUT /api/v1/sync/bundles/config HTTP/1.1\r\nHost: ${host}\r\nAuthorization: Bearer ${token}\r\n` +
          `If-Match: 0\r\nContent-Length: 99999999\r\n\r\n{"ciphertext":"`,
      },
    ];
    for (const { what, status, bytes } of cases) {
      const { responses, types } = await exchangeOverTls12(relay, bytes);
      assert.equal(responses.length, 1, `${what}: one response`);
      assert.equal(responses[0].status, status, `${what}: ${responses[0].text}`);
      assert.equal(types.at(-1), ALERT, `${what}: the server's last record is close_notify (records ${types.join(',')})`);
    }
  });

  test('a plain HTTP request on the HTTPS port is told the https:// address', async () => {
    const cases = [
      {
        what: 'the configured https public address',
        port: svc.port,
        head: `GET /admin HTTP/1.1\r\nHost: old.example.test:${svc.port}\r\n\r\n`,
        address: `https://127.0.0.1:${svc.port}`,
      },
      {
        what: 'the Host it named, with https',
        port: plainSvc.port,
        head: `GET /admin HTTP/1.1\r\nHost: sync.example.test:${plainSvc.port}\r\n\r\n`,
        address: `https://sync.example.test:${plainSvc.port}/`,
      },
      {
        what: 'no Host: the address it reached',
        port: plainSvc.port,
        head: 'GET / HTTP/1.0\r\n\r\n',
        address: `https://127.0.0.1:${plainSvc.port}/`,
      },
      {
        what: 'a Host that is no host[:port]',
        port: plainSvc.port,
        head: 'POST /api/v1/auth/login HTTP/1.1\r\nHost: a b\r\nContent-Length: 2\r\n\r\n{}',
        address: `https://127.0.0.1:${plainSvc.port}/`,
      },
    ];
    for (const { what, port, head, address } of cases) {
      const responses = await rawExchange({ port }, head);
      assert.equal(responses.length, 1, `${what}: one response in the clear`);
      const [reply] = responses;
      assert.equal(reply.status, 400, what);
      assert.equal(reply.headers['content-type'], 'text/plain; charset=utf-8', what);
      assert.equal(reply.headers.connection, 'close', what);
      assert.match(reply.headers.date ?? '', /GMT$/, `${what}: date`);
      assert.equal(reply.text, `此端口只接受 HTTPS，请改用 ${address}\n`, what);
    }
    // The port still speaks TLS.
    const health = await exchangeOverTls12(relay, `GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`);
    assert.equal(health.responses[0]?.status, 200);
  });
});
