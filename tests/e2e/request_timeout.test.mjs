// A request still running after 60 s is answered 408 by the pipeline. The one slow test of the
// service: a login whose body never arrives in full keeps its handler waiting.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { readLogLines, startService } from './lib/harness.mjs';
import { SECURITY_HEADERS, eventually, rawExchange } from './lib/http_client.mjs';

let svc;
let port;
let dataDir;

before(async () => {
  svc = await startService('sqlite');
  ({ port, dataDir } = svc);
});

after(async () => {
  await svc?.stop();
});

test('a request past 60 s gets 408 with the security headers and is logged with 408', { timeout: 120_000 }, async () => {
  const body = JSON.stringify({ name: 'slow', password: 'x'.repeat(40) });
  const [response, ...rest] = await rawExchange({ port }, (socket) => {
    socket.write(
      `POST /api/v1/auth/login HTTP/1.1\r\nhost: 127.0.0.1:${port}\r\ncontent-type: application/json\r\n` +
        `content-length: ${body.length}\r\n\r\n${body.slice(0, 10)}`,
    );
  });
  assert.equal(rest.length, 0);
  assert.equal(response.status, 408);
  assert.equal(response.text, '{"error":"请求超时，请重试"}');
  assert.equal(response.headers['content-type'], 'application/json');
  for (const [name, value] of Object.entries(SECURITY_HEADERS)) assert.equal(response.headers[name], value, name);

  const line = await eventually(
    async () =>
      (await readLogLines(dataDir)).find((l) => l.fields?.message === 'http' && l.fields.path === '/api/v1/auth/login'),
    { what: 'the http log line' },
  );
  assert.equal(line.fields.method, 'POST');
  assert.equal(line.fields.status, 408);
  assert.ok(Number.isInteger(line.fields.elapsed_ms));
});
