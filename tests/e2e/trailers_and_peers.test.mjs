// Two details of how requests are read: a folded line in the trailer of a chunked body is
// refused as one in the head is (400 and close, the body not used), and an IPv4 client of a
// "[::]" listener is its dotted IPv4 address to the service (the audit trail's source_ip), not
// the IPv4-mapped IPv6 form.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { bundleEnvelope, nextAddress } from './lib/api_client.mjs';
import { startService } from './lib/harness.mjs';
import { rawExchange } from './lib/http_client.mjs';

describe('chunked trailers', () => {
  let svc;

  before(async () => {
    svc = await startService('sqlite');
  });
  after(async () => {
    await svc?.stop();
  });

  test('a folded trailer line is 400 and the body is not taken', async () => {
    const user = await svc.db.seedUser();
    const { token } = await svc.db.seedSession({ userId: user.id });
    const envelope = JSON.stringify({
      nonce: Buffer.alloc(12, 1).toString('base64'),
      wrapped_key: Buffer.alloc(32, 2).toString('base64'),
      kdf: { name: 'argon2id' },
    });
    const request = (trailer) =>
      `PUT /api/v1/sync/key-envelope HTTP/1.1\r\nHost: 127.0.0.1:${svc.port}\r\nAuthorization: Bearer ${token}\r\n` +
      `If-Match: 0\r\nTransfer-Encoding: chunked\r\n\r\n${envelope.length.toString(16)}\r\n${envelope}\r\n0\r\n${trailer}\r\n`;
    for (const trailer of ['X-Checksum: 1\r\n folded\r\n', 'X-Checksum: 1\r\n\tfolded\r\n', ' X-Lead: 1\r\n']) {
      const [reply, ...rest] = await rawExchange({ port: svc.port }, request(trailer));
      assert.equal(reply?.status, 400, JSON.stringify(trailer));
      assert.equal(rest.length, 0, 'the connection closes after the refusal');
      const [row] = await svc.db.sql('SELECT key_generation FROM kr_users WHERE id=$1', [user.id]);
      assert.equal(Number(row.key_generation), 0, 'nothing stored');
    }
    // Trailer fields on lines of their own are fine.
    const [accepted] = await rawExchange({ port: svc.port }, request('X-Checksum: 1\r\nX-More: 2\r\n').replace('\r\n\r\n', '\r\nConnection: close\r\n\r\n'));
    assert.equal(accepted.status, 200, accepted.text);
  });
});

describe('IPv4 clients of a [::] listener', () => {
  let svc;

  before(async () => {
    svc = await startService('sqlite', (port) => ({ listen: `[::]:${port}` }));
  });
  after(async () => {
    await svc?.stop();
  });

  test('are recorded by their dotted IPv4 address', async () => {
    const user = await svc.db.seedUser({ key_generation: 1, envelope: '{}' });
    const { token } = await svc.db.seedSession({ userId: user.id });
    const from = nextAddress();
    const path = '/api/v1/sync/bundles/config';
    const stored = await svc.call('PUT', path, { token, from, headers: { 'if-match': '0' }, body: bundleEnvelope(64) });
    assert.equal(stored.status, 200, stored.text);
    const rows = await svc.db.sql("SELECT source_ip FROM kr_events WHERE user_id=$1 AND action='upload'", [user.id]);
    assert.deepEqual(rows.map((r) => r.source_ip), [from]);
  });
});
