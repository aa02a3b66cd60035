// The TLS routes of the admin API on both engines: the checks of an upload, the files and
// settings a completed import or generation leaves, two imports at once, an import whose
// settings cannot be saved, and HTTPS after a restart with a generated certificate.
import assert from 'node:assert/strict';
import { readdir, readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { seedAdmin } from './lib/admin_client.mjs';
import { assertError, assertEvent } from './lib/api_client.mjs';
import { pgSkipReason } from './lib/db.mjs';
import { chattr, startServer, startService, tempDirsForSuite } from './lib/harness.mjs';
import { makeCertificate, runTool } from './lib/http_client.mjs';

const RESTART = 'Linux 请在服务器执行 systemctl restart korvel-sync';
const MISSING = '请同时选择 PEM 证书和私钥文件';
const tempDir = tempDirsForSuite();

const b64 = (text) => Buffer.from(text).toString('base64');

async function pemPair(dir, name) {
  const { cert, key } = await makeCertificate(dir, name);
  return { cert: await readFile(cert, 'utf8'), key: await readFile(key, 'utf8') };
}

// The public key of a certificate and of a private key, as openssl prints them.
async function publicKeys(certFile, keyFile) {
  return [
    await runTool('openssl', ['x509', '-noout', '-pubkey', '-in', certFile]),
    await runTool('openssl', ['pkey', '-pubout', '-in', keyFile]),
  ];
}

for (const engine of ['sqlite', 'postgres']) {
  describe(`admin TLS material on ${engine}`, { skip: engine === 'postgres' ? pgSkipReason() ?? false : false }, () => {
    let svc;
    let admin;
    let pairs;
    const tlsDir = () => path.join(svc.dataDir, 'tls');
    const files = async () => {
      try {
        return (await readdir(tlsDir())).sort();
      } catch (error) {
        if (error.code === 'ENOENT') return null;
        throw error;
      }
    };
    const installed = async () => ({
      cert: await readFile(path.join(tlsDir(), 'certificate.pem'), 'utf8'),
      key: await readFile(path.join(tlsDir(), 'private-key.pem'), 'utf8'),
    });
    const configText = () => readFile(path.join(svc.dataDir, 'config.json'), 'utf8');
    const importPair = (cert, key, json) =>
      admin.send('POST', '/admin/api/tls', json ?? { certificate: b64(cert), private_key: b64(key) });

    before(async () => {
      svc = await startService(engine);
      admin = await seedAdmin(svc, { name: 'root' });
      const dir = await tempDir();
      pairs = { a: await pemPair(dir, 'a'), b: await pemPair(dir, 'b') };
    });
    after(async () => {
      await svc?.stop();
    });

    test('uploads refused before anything is written', async () => {
      const { a, b } = pairs;
      const config = await configText();
      const cases = [
        [{ certificate: b64(a.cert) }, 400, MISSING, 'no private_key'],
        [{ certificate: b64(a.cert), private_key: 5 }, 400, MISSING, 'a number as the key'],
        [{ private_key: b64(a.key) }, 400, MISSING, 'no certificate'],
        [{ certificate: '', private_key: b64(a.key) }, 400, '证书文件为空或过大', 'an empty file'],
        [{ certificate: b64(a.cert), private_key: 'a*b=' }, 400, '证书文件编码错误', 'not base64'],
        [{ certificate: 'A'.repeat(1_500_001), private_key: b64(a.key) }, 413, '证书文件过大', 'over 1,500,000 characters'],
        [{ certificate: b64(a.key), private_key: b64(a.key) }, 400, '证书文件中没有证书', 'a key as the certificate'],
        [{ certificate: b64(a.cert), private_key: b64(a.cert) }, 400, '私钥文件中没有私钥', 'a certificate as the key'],
        [{ certificate: b64('-----BEGIN CERTIFICATE-----\nMIIB\n'), private_key: b64(a.key) }, 400, '证书不是有效的 PEM 格式', 'no end line'],
        [{ certificate: b64(a.cert), private_key: b64('-----BEGIN PRIVATE KEY-----\n%%%\n-----END PRIVATE KEY-----\n') }, 400, '私钥不是有效的 PEM 格式', 'a key that is not base64'],
        [{ certificate: b64(a.cert), private_key: b64(b.key) }, 400, '证书与私钥不匹配或不受支持', 'the key of another certificate'],
      ];
      for (const [json, status, message, what] of cases) assertError(await importPair(null, null, json), status, message, what);
      assertError(await admin.send('POST', '/admin/api/tls', undefined, { body: 'x'.repeat(1_600_001) }), 413, '请求超过大小限制', 'body over the limit');
      assertError(await admin.send('POST', '/admin/api/tls', undefined, { body: '{"certificate":' }), 400, 'JSON 格式错误', 'not JSON');
      assert.equal(await files(), null, 'no tls directory made');
      assert.equal(await configText(), config);
      assert.equal((await svc.db.sql("SELECT id FROM kr_events WHERE action='tls-import'")).length, 0);
    });

    test('an import writes the pair, switches to https and answers the restart hint', async () => {
      const { a } = pairs;
      const combined = a.cert + a.key;
      assertError(await importPair(combined, combined), 409, RESTART, 'a combined file as both');
      assert.deepEqual(await files(), ['certificate.pem', 'private-key.pem'], 'no temporary file left');
      assert.deepEqual(await installed(), { cert: combined, key: combined }, 'the bytes as uploaded');
      assert.equal((await stat(tlsDir())).mode & 0o777, 0o700);
      for (const name of ['certificate.pem', 'private-key.pem']) assert.equal((await stat(path.join(tlsDir(), name))).mode & 0o777, 0o600, name);

      assertError(await importPair(a.cert, a.key), 409, RESTART, 'a plain pair');
      assert.deepEqual(await installed(), a);
      const saved = JSON.parse(await configText());
      assert.equal(saved.tls_cert, path.join(svc.dataDir, 'tls', 'certificate.pem'));
      assert.equal(saved.tls_key, path.join(svc.dataDir, 'tls', 'private-key.pem'));
      assert.equal(saved.public_url, `https://127.0.0.1:${svc.port}`);
      const status = (await admin.get('/admin/api/status')).json.config;
      assert.deepEqual([status.public_url, status.tls_configured], [`https://127.0.0.1:${svc.port}`, true]);
      const events = await svc.db.sql("SELECT * FROM kr_events WHERE action='tls-import'");
      assert.equal(events.length, 2);
      assertEvent(events[0], { user_id: admin.user.id, device_id: admin.session.device_id, action: 'tls-import', status: 200 }, 'tls-import');
      // The running listener keeps plain HTTP until the next start.
      assert.equal((await svc.call('GET', '/healthz')).status, 200);
    });

    test('two imports at once always leave one matching pair', async () => {
      const { a, b } = pairs;
      for (let round = 0; round < 8; round += 1) {
        const replies = await Promise.all([importPair(a.cert, a.key), importPair(b.cert, b.key)]);
        for (const r of replies) assertError(r, 409, RESTART, `round ${round}`);
        assert.deepEqual(await files(), ['certificate.pem', 'private-key.pem'], `round ${round}: no temporary file`);
        const [fromCert, fromKey] = await publicKeys(path.join(tlsDir(), 'certificate.pem'), path.join(tlsDir(), 'private-key.pem'));
        assert.equal(fromCert, fromKey, `round ${round}: certificate and key from one request`);
        const now = await installed();
        assert.ok(now.cert === a.cert || now.cert === b.cert, `round ${round}`);
      }
    });

    test('an import whose settings cannot be saved leaves the old pair and settings', async (t) => {
      const { a, b } = pairs;
      assertError(await importPair(a.cert, a.key), 409, RESTART, 'pair a in place');
      const config = await configText();
      if (!chattr('+i', svc.dataDir)) {
        t.skip('chattr +i needs root');
        return;
      }
      try {
        assertError(await importPair(b.cert, b.key), 500, '服务内部错误，请查看服务日志', 'read-only data directory');
      } finally {
        chattr('-i', svc.dataDir);
      }
      assert.deepEqual(await installed(), a, 'the old pair byte for byte');
      assert.equal(await configText(), config, 'the old settings byte for byte');
      assert.deepEqual(await files(), ['certificate.pem', 'private-key.pem'], 'temporary files removed');
    });

    test('self-signed: an IP-address entry, https public_url, a new key each time', async () => {
      const ok = await admin.send('PUT', '/admin/api/settings', { public_url: 'http://192.168.1.20:8787' });
      assert.equal(ok.status, 200, ok.text);
      assertError(await admin.send('POST', '/admin/api/tls/self-signed', { ignored: 1 }), 409, RESTART, 'first');
      const first = await installed();
      const certFile = path.join(tlsDir(), 'certificate.pem');
      const text = await runTool('openssl', ['x509', '-noout', '-text', '-in', certFile]);
      assert.match(text, /IP Address:192\.168\.1\.20\s*\n/);
      assert.doesNotMatch(text, /DNS:/);
      assert.match(text, /ecdsa-with-SHA256/);
      assert.match(text, /Not Before: Jan {2}1 00:00:00 1975 GMT/);
      assert.match(text, /Not After : Jan {2}1 00:00:00 4096 GMT/);
      assert.match(text, /prime256v1|P-256/);
      assert.ok(first.key.startsWith('-----BEGIN PRIVATE KEY-----\n'));
      assert.equal(JSON.parse(await configText()).public_url, 'https://192.168.1.20:8787');
      const [fromCert, fromKey] = await publicKeys(certFile, path.join(tlsDir(), 'private-key.pem'));
      assert.equal(fromCert, fromKey);

      assertError(await admin.send('POST', '/admin/api/tls/self-signed'), 409, RESTART, 'second');
      const second = await installed();
      assert.notEqual(second.key, first.key, 'a new key pair');
      assert.notEqual(second.cert, first.cert);
      const events = await svc.db.sql("SELECT * FROM kr_events WHERE action='tls-self-signed'");
      assert.equal(events.length, 2);
      assertEvent(events[0], { user_id: admin.user.id, device_id: admin.session.device_id, action: 'tls-self-signed', status: 200 }, 'tls-self-signed');
      assert.equal((await admin.send('PUT', '/admin/api/settings', { public_url: `http://127.0.0.1:${svc.port}` })).status, 200);
    });
  });
}

// The service restarted on the generated pair serves HTTPS that a client trusting that
// certificate accepts, for an address and for a domain name.
describe('HTTPS after a restart with a self-signed certificate', () => {
  for (const host of ['127.0.0.1', 'sync.korvel.test']) {
    test(`public_url host ${host}`, async () => {
      const svc = await startService('sqlite', (port) => ({ public_url: `http://${host}:${port}` }));
      let again = null;
      try {
        const admin = await seedAdmin(svc, { name: 'root' });
        assertError(await admin.send('POST', '/admin/api/tls/self-signed'), 409, RESTART, 'generated');
        const stopped = await svc.server.stop('SIGTERM');
        assert.deepEqual(stopped, { status: 0, signal: null }, svc.server.stderr());
        again = await startServer(['--data-dir', svc.dataDir, 'run'], { port: svc.port });
        const cert = path.join(svc.dataDir, 'tls', 'certificate.pem');
        const out = await runTool('curl', [
          '-sS', '--cacert', cert, '--resolve', `${host}:${svc.port}:127.0.0.1`, `https://${host}:${svc.port}/healthz`,
        ]);
        assert.equal(out, '{"status":"ok","version":"0.1.0"}');
      } finally {
        await again?.stop('SIGTERM');
        await svc.stop();
      }
    });
  }
});
