// TLS beyond what OpenSSL loads: the TLS 1.2 suites offered for RSA and ECDSA certificates, key
// pairs that no standard client can use (refused at import and at start), the first key block
// of an uploaded key file, and TLS files that are not regular files or too large (refused at
// start without reading them).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { seedAdmin } from './lib/admin_client.mjs';
import { assertError } from './lib/api_client.mjs';
import { openEngine } from './lib/db.mjs';
import { freePort, runBinary, startService, tempDirsForSuite } from './lib/harness.mjs';
import { runTool } from './lib/http_client.mjs';

const RESTART = 'Linux 请在服务器执行 systemctl restart korvel-sync';
const UNUSABLE = '证书与私钥不匹配或不受支持';
const tempDir = tempDirsForSuite();
const b64 = (text) => Buffer.from(text).toString('base64');

// A self-signed pair for 127.0.0.1 with a key of `kind`; returns the paths and the PEM texts.
async function makePair(dir, kind) {
  const cert = path.join(dir, `${kind}-cert.pem`);
  const key = path.join(dir, `${kind}-key.pem`);
  const keyArgs = {
    rsa: ['-newkey', 'rsa:2048'],
    ecdsa: ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1'],
    secp256k1: ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:secp256k1'],
    dsa: ['-key', key],
  }[kind];
  if (kind === 'dsa') {
    const params = path.join(dir, 'dsa-params.pem');
    await runTool('openssl', ['genpkey', '-genparam', '-algorithm', 'DSA', '-pkeyopt', 'dsa_paramgen_bits:2048', '-out', params]);
    await runTool('openssl', ['genpkey', '-paramfile', params, '-out', key]);
  }
  await runTool('openssl', [
    'req', '-x509', ...keyArgs, '-nodes', ...(kind === 'dsa' ? [] : ['-keyout', key]), '-out', cert, '-days', '2',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
  ]);
  return { certFile: cert, keyFile: key, cert: await readFile(cert, 'utf8'), key: await readFile(key, 'utf8') };
}

// One `openssl s_client` handshake with the given options; {ok, protocol, cipher}.
function handshake(port, options) {
  return new Promise((resolve, reject) => {
    const child = spawn('openssl', ['s_client', '-connect', `127.0.0.1:${port}`, ...options], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
    });
    child.stderr.resume();
    child.on('error', reject);
    child.on('close', (status) => {
      const session = out.match(/^New, (TLSv[\d.]+), Cipher is (\S+)$/m);
      resolve({ ok: status === 0 && session !== null, protocol: session?.[1], cipher: session?.[2] });
    });
  });
}

// `run` on a fresh SQLite data directory with these TLS files; resolves its {status, stderr}.
async function runWithTls(tlsCert, tlsKey) {
  const dir = await tempDir();
  const db = await openEngine('sqlite', dir);
  await db.writeConfig(await freePort(), { tls_cert: tlsCert, tls_key: tlsKey });
  // A start that hangs is a failure too: the guard is far below the suite's time limit.
  return runBinary(['--data-dir', dir, 'run'], { timeoutMs: 20_000 });
}

describe('TLS 1.2 offers ECDHE with AEAD only, in the server order', () => {
  for (const [kind, auth] of [['rsa', 'RSA'], ['ecdsa', 'ECDSA']]) {
    test(`${kind} certificate`, async () => {
      const pair = await makePair(await tempDir(), kind);
      const svc = await startService('sqlite', { tls_cert: pair.certFile, tls_key: pair.keyFile });
      try {
        const refused = [
          ['AES128-SHA', 'static RSA, CBC'],
          ['AES256-GCM-SHA384', 'static RSA, AEAD'],
          [`ECDHE-${auth}-AES128-SHA`, 'ECDHE, CBC'],
          [`ECDHE-${auth}-AES256-SHA384`, 'ECDHE, CBC with SHA-384'],
          ['DHE-RSA-AES128-GCM-SHA256', 'finite-field DHE'],
        ];
        for (const [cipher, what] of refused) {
          const r = await handshake(svc.port, ['-tls1_2', '-cipher', cipher]);
          assert.equal(r.ok, false, `${cipher} (${what}) must not be negotiated: ${r.cipher}`);
        }
        for (const cipher of [`ECDHE-${auth}-AES128-GCM-SHA256`, `ECDHE-${auth}-AES256-GCM-SHA384`, `ECDHE-${auth}-CHACHA20-POLY1305`]) {
          const r = await handshake(svc.port, ['-tls1_2', '-cipher', cipher]);
          assert.deepEqual(r, { ok: true, protocol: 'TLSv1.2', cipher }, cipher);
        }
        const clientOrder = `ECDHE-${auth}-CHACHA20-POLY1305:ECDHE-${auth}-AES256-GCM-SHA384:ECDHE-${auth}-AES128-GCM-SHA256`;
        const ordered = await handshake(svc.port, ['-tls1_2', '-cipher', clientOrder]);
        assert.equal(ordered.cipher, `ECDHE-${auth}-AES128-GCM-SHA256`, 'the server order decides');
        for (const suite of ['TLS_AES_128_GCM_SHA256', 'TLS_AES_256_GCM_SHA384', 'TLS_CHACHA20_POLY1305_SHA256']) {
          const r = await handshake(svc.port, ['-tls1_3', '-ciphersuites', suite]);
          assert.deepEqual(r, { ok: true, protocol: 'TLSv1.3', cipher: suite }, `TLS 1.3 keeps ${suite}`);
        }
      } finally {
        await svc.stop();
      }
    });
  }
});

describe('key pairs that OpenSSL loads but no standard client can use', () => {
  let svc;
  let admin;
  let pairs;
  before(async () => {
    svc = await startService('sqlite');
    admin = await seedAdmin(svc, { name: 'root' });
    const dir = await tempDir();
    pairs = {};
    for (const kind of ['dsa', 'secp256k1', 'rsa', 'ecdsa']) pairs[kind] = await makePair(dir, kind);
  });
  after(async () => {
    await svc?.stop();
  });
  const importPair = (cert, key) => admin.send('POST', '/admin/api/tls', { certificate: b64(cert), private_key: b64(key) });

  test('refused by the import, nothing written', async () => {
    const config = await readFile(path.join(svc.dataDir, 'config.json'), 'utf8');
    for (const kind of ['dsa', 'secp256k1']) assertError(await importPair(pairs[kind].cert, pairs[kind].key), 400, UNUSABLE, kind);
    await assert.rejects(readdir(path.join(svc.dataDir, 'tls')), { code: 'ENOENT' });
    assert.equal(await readFile(path.join(svc.dataDir, 'config.json'), 'utf8'), config);
    for (const kind of ['rsa', 'ecdsa']) assertError(await importPair(pairs[kind].cert, pairs[kind].key), 409, RESTART, kind);
  });

  test('refused at start: exit 1 after "service started", no listener', async () => {
    for (const kind of ['dsa', 'secp256k1']) {
      const r = await runWithTls(pairs[kind].certFile, pairs[kind].keyFile);
      assert.equal(r.status, 1, `${kind}: ${r.stderr}`);
      assert.match(r.stderr, /^Error: no TLS 1\.2 or 1\.3 client can use this certificate and key: \S.*\n$/, kind);
    }
  });
});

describe('the import uses the first private key block of the key file', () => {
  test('a second block, the same key or another, is ignored', async () => {
    const svc = await startService('sqlite');
    try {
      const admin = await seedAdmin(svc, { name: 'root' });
      const dir = await tempDir();
      const a = await makePair(dir, 'ecdsa');
      const b = await makePair(dir, 'rsa');
      const importPair = (key) => admin.send('POST', '/admin/api/tls', { certificate: b64(a.cert), private_key: b64(key) });
      for (const [key, what] of [[a.key + a.key, 'the same key twice'], [a.key + b.key, 'another key after it']]) {
        assertError(await importPair(key), 409, RESTART, what);
        assert.equal(await readFile(path.join(svc.dataDir, 'tls', 'private-key.pem'), 'utf8'), key, `${what}: the bytes as uploaded`);
      }
      assertError(await importPair(b.key + a.key), 400, UNUSABLE, 'the matching key second');
    } finally {
      await svc.stop();
    }
  });
});

describe('TLS files that are not regular files of bounded size', () => {
  test('refused at start with the path and the reason, without reading them', async () => {
    const dir = await tempDir();
    const pair = await makePair(dir, 'ecdsa');
    const fifo = path.join(dir, 'fifo.pem');
    await runTool('mkfifo', [fifo]);
    const big = path.join(dir, 'big-cert.pem');
    await writeFile(big, pair.cert + 'x'.repeat(1_000_001 - pair.cert.length));
    const failed = (file, cause) => `Error: failed to read from file \`${file}\`\n\nCaused by:\n    ${cause}\n`;
    const cases = [
      [fifo, pair.keyFile, failed(fifo, 'not a regular file'), 'a FIFO without a writer as the certificate'],
      [pair.certFile, fifo, failed(fifo, 'not a regular file'), 'a FIFO as the key'],
      ['/dev/zero', pair.keyFile, failed('/dev/zero', 'not a regular file'), 'a device as the certificate'],
      [pair.certFile, '/dev/zero', failed('/dev/zero', 'not a regular file'), 'a device as the key'],
      [big, pair.keyFile, failed(big, 'larger than 1000000 bytes'), 'a certificate file of 1,000,001 bytes'],
    ];
    await Promise.all(
      cases.map(async ([cert, key, stderr, what]) => {
        const r = await runWithTls(cert, key);
        assert.deepEqual([r.status, r.stderr], [1, stderr], what);
      }),
    );
  });

  test('a certificate file of exactly 1,000,000 bytes is read', async () => {
    const dir = await tempDir();
    const pair = await makePair(dir, 'ecdsa');
    const padded = path.join(dir, 'padded-cert.pem');
    await writeFile(padded, pair.cert + 'x'.repeat(1_000_000 - pair.cert.length));
    const svc = await startService('sqlite', { tls_cert: padded, tls_key: pair.keyFile });
    try {
      assert.equal((await handshake(svc.port, ['-tls1_3'])).ok, true);
    } finally {
      await svc.stop();
    }
  });
});
