// The setup server facing clients that never finish a request: a setup request whose body stops
// coming is answered within the body deadline, and after a successful setup nothing still open
// on the setup address keeps the service from starting.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { call } from './lib/api_client.mjs';
import { freePort, startServer, tempDirsForSuite, waitForPort } from './lib/harness.mjs';
import { parseResponses } from './lib/http_client.mjs';
import { openRaw } from './lib/hostile.mjs';
import { within } from './lib/settle.mjs';

const SETUP_PORT = 8788;
const tempDir = tempDirsForSuite();

const setupHead = (length) =>
  `POST /setup HTTP/1.1\r\nhost: 127.0.0.1:${SETUP_PORT}\r\ncontent-type: application/json\r\ncontent-length: ${length}\r\n\r\n`;

async function startWizard(dir, env) {
  const server = await startServer(['--data-dir', dir, 'run'], { port: SETUP_PORT, env });
  const token = readFileSync(path.join(dir, 'setup-token.txt'), 'utf8');
  return { server, token };
}

function setupBody(token, port) {
  return JSON.stringify({
    token,
    name: 'admin',
    password: 'secret-pass',
    config: { database: 'sqlite', listen: `127.0.0.1:${port}`, public_url: `http://127.0.0.1:${port}` },
  });
}

const setupHeaders = { Host: `127.0.0.1:${SETUP_PORT}`, 'Content-Type': 'application/json' };

describe('setup requests that are never finished', () => {
  test('a setup body that stops coming is refused once the body deadline has passed', async () => {
    const dir = await tempDir();
    const { server } = await startWizard(dir, { KORVEL_TEST_HEAD_MS: 500 });
    try {
      const peer = await openRaw({ port: SETUP_PORT });
      peer.socket.write(`${setupHead(400)}{"token":"`);
      // The guard only keeps the test from hanging; the deadline under test is 500 ms.
      await within(20_000, peer.closed, 'the stalled setup request');
      const [reply] = parseResponses(peer.data());
      assert.equal(reply.status, 400);
      assert.equal(reply.body.toString('utf8'), 'Failed to buffer the request body: request body stalled');
      // The setup server goes on serving.
      const page = await call(SETUP_PORT, 'GET', '/', { headers: { Host: `127.0.0.1:${SETUP_PORT}` } });
      assert.equal(page.status, 200);
    } finally {
      assert.deepEqual(await server.stop('SIGTERM'), { status: 0, signal: null });
    }
  });

  test('connections left unfinished on the setup address do not hold up the service', async () => {
    const dir = await tempDir();
    // Deadlines far beyond the test: only the hand-over itself can let these connections go.
    const { server, token } = await startWizard(dir, { KORVEL_TEST_HEAD_MS: 600_000 });
    try {
      const heldBody = await openRaw({ port: SETUP_PORT });
      heldBody.socket.write(`${setupHead(400)}{"token":"`);
      const heldHead = await openRaw({ port: SETUP_PORT });
      heldHead.socket.write(`POST /setup HTTP/1.1\r\nhost: 127.0.0.1:${SETUP_PORT}\r\n`);

      const port = await freePort();
      const done = await call(SETUP_PORT, 'POST', '/setup', { headers: setupHeaders, body: setupBody(token, port) });
      assert.equal(done.status, 200, done.text);

      await waitForPort(port, { exited: server.exited, timeoutMs: 60_000 });
      const health = await call(port, 'GET', '/healthz');
      assert.equal(health.status, 200);
      // Both were closed by the hand-over, unanswered.
      await heldBody.closed;
      await heldHead.closed;
      assert.equal(heldBody.data().length, 0);
      assert.equal(heldHead.data().length, 0);
    } finally {
      assert.deepEqual(await server.stop('SIGTERM'), { status: 0, signal: null });
    }
  });
});
