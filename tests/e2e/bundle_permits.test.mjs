// The two sync permits and the body slots of an account: an upload takes one of its account's two
// slots while its body arrives and a sync permit only once the body is in; a request cut off by the
// 60 s limit gives back what it holds.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { bundleEnvelope as envelope, assertError, call } from './lib/api_client.mjs';
import { startService } from './lib/harness.mjs';
import { tracked } from './lib/settle.mjs';

// A PUT whose chunked body stops after its first part until finish() sends the rest.
function stalledUpload(port, token, namespace) {
  const text = envelope(64);
  const req = http.request({
    host: '127.0.0.1',
    port,
    method: 'PUT',
    path: `/api/v1/sync/bundles/${namespace}`,
    headers: { authorization: `Bearer ${token}`, 'if-match': '0', 'content-type': 'application/json' },
    agent: false,
  });
  const reply = new Promise((resolve, reject) => {
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        resolve({ status: res.statusCode, text, json: JSON.parse(text) });
      });
    });
    // The server may close the connection after answering a body it never read in full.
    req.on('error', (error) => reject(error));
  });
  req.write(text.slice(0, 10));
  return { ...tracked(reply), finish: () => req.end(text.slice(10)), abandon: () => req.destroy() };
}

describe('sync permits', () => {
  let svc;
  let port;
  let token;

  before(async () => {
    svc = await startService('sqlite');
    port = svc.port;
    const user = await svc.db.seedUser({ key_generation: 1, envelope: '{}' });
    ({ token } = await svc.db.seedSession({ userId: user.id }));
  });
  after(async () => {
    await svc?.stop();
  });

  test('two unfinished uploads hold both body slots of their account, and no sync permit', async () => {
    const first = stalledUpload(port, token, 'skins');
    const second = stalledUpload(port, token, 'lexicon');
    await sleep(300);

    assertError(await call(port, 'GET', '/api/v1/sync/bundles/nowhere', { token }), 404, '命名空间不存在', 'unknown namespace');

    const read = tracked(call(port, 'GET', '/api/v1/sync/bundles/config', { token }));
    const post = tracked(call(port, 'POST', '/api/v1/sync/bundles/skins', { token }));
    const third = tracked(call(port, 'PUT', '/api/v1/sync/bundles/config', { token, headers: { 'if-match': '0' }, body: envelope(32) }));
    assert.equal((await read.done).text, '{"error":"云端尚无此同步包","generation":0}', 'a GET beside them');
    assertError(await post.done, 405, '方法不支持', 'a POST beside them');
    await sleep(700);
    assert.equal(third.state(), null, 'a third upload of the account waits for a slot');
    assert.equal(first.state(), null);
    assert.equal(second.state(), null);

    first.finish();
    const uploaded = await first.done;
    assert.equal(uploaded.status, 200, uploaded.text);
    assert.equal((await third.done).status, 200, 'the waiting upload');
    assert.equal(second.state(), null, 'the other upload is still unfinished');

    second.finish();
    assert.equal((await second.done).status, 200);
    await call(port, 'DELETE', '/api/v1/sync/bundles/config', { token, headers: { 'if-match': '1' } });
  });

  test('requests cut off after 60 s give their permits back', { timeout: 150_000 }, async () => {
    const stalled = [stalledUpload(port, token, 'config'), stalledUpload(port, token, 'config')];
    // Started well after the two stalled ones, the GET is still inside its own limit when
    // their permits come back.
    await sleep(20_000);
    const read = tracked(call(port, 'GET', '/api/v1/sync/bundles/lexicon', { token }));

    for (const upload of stalled) {
      const reply = await upload.done;
      assertError(reply, 408, '请求超时，请重试', 'a stalled upload');
    }
    const got = await read.done;
    assert.equal(got.status, 200, got.text);
    assert.equal(got.json.generation, 1);

    const put = await call(port, 'PUT', '/api/v1/sync/bundles/config', {
      token,
      headers: { 'if-match': '0' },
      body: envelope(32),
    });
    assert.equal(put.status, 200, `nothing of the stalled uploads was stored: ${put.text}`);
    for (const upload of stalled) upload.abandon();
  });
});
