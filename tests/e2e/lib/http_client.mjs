// Byte-exact HTTP clients for the suites: a raw HTTP/1.1 exchange over TCP or TLS (so a test
// decides every header, including none at all for Host), and HTTP/2 requests over node:http2.
//
//   await rawExchange({port, tls?}, bytes)  → every response read until the server closes:
//                                              [{status, headers (lower-case names; repeated
//                                              names joined by ", "), headerList, body (Buffer),
//                                              text, json()}]
//   await h1(port, {method, path, headers, body, tls?}) → one response (Connection: close is
//                                              added; Host is added unless headers.host === null)
//   const s = await h2Session(port, {tls?}); await h2(s, {method, path, headers, body}); s.close()
//   await makeCertificate(dir, name?) → {cert, key}: a self-signed P-256 pair for 127.0.0.1
//   await runTool(cmd, args) → stdout of a command line tool (curl, openssl)
import { execFile } from 'node:child_process';
import http2 from 'node:http2';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';

export const SECURITY_HEADERS = {
  'cache-control': 'no-store',
  'x-content-type-options': 'nosniff',
  'x-frame-options': 'DENY',
  'referrer-policy': 'no-referrer',
  'content-security-policy':
    "default-src 'self'; style-src 'self'; script-src 'self'; frame-ancestors 'none'; base-uri 'none'",
};

function finish(status, headerList, body) {
  const headers = {};
  for (const [name, value] of headerList) {
    headers[name] = name in headers ? `${headers[name]}, ${value}` : value;
  }
  const text = body.toString('utf8');
  return {
    status,
    headers,
    headerList,
    body,
    text,
    json() {
      return JSON.parse(text);
    },
  };
}

// Splits a byte stream into HTTP/1.1 responses. `heads` lists, per response, whether it answers
// a HEAD (no body whatever its content-length says).
export function parseResponses(data, heads = []) {
  const out = [];
  let at = 0;
  while (at < data.length) {
    const end = data.indexOf('\r\n\r\n', at);
    if (end < 0) throw new Error(`incomplete response head: ${JSON.stringify(data.subarray(at).toString())}`);
    const lines = data.subarray(at, end).toString('latin1').split('\r\n');
    const m = /^HTTP\/1\.[01] (\d{3})/.exec(lines[0]);
    if (!m) throw new Error(`not a status line: ${JSON.stringify(lines[0])}`);
    const headerList = lines.slice(1).map((line) => {
      const colon = line.indexOf(':');
      return [line.slice(0, colon).toLowerCase(), line.slice(colon + 1).trim()];
    });
    at = end + 4;
    const status = Number(m[1]);
    const get = (n) => headerList.find(([k]) => k === n)?.[1];
    let body = Buffer.alloc(0);
    const isHead = heads[out.length] === true;
    if (!isHead && status !== 204 && status !== 304 && !(status >= 100 && status < 200)) {
      if (/chunked/i.test(get('transfer-encoding') ?? '')) {
        const parts = [];
        while (true) {
          const lineEnd = data.indexOf('\r\n', at);
          const size = parseInt(data.subarray(at, lineEnd).toString('latin1'), 16);
          at = lineEnd + 2;
          if (size === 0) {
            at = data.indexOf('\r\n', at) + 2;
            break;
          }
          parts.push(data.subarray(at, at + size));
          at += size + 2;
        }
        body = Buffer.concat(parts);
      } else if (get('content-length') !== undefined) {
        const n = Number(get('content-length'));
        body = data.subarray(at, at + n);
        at += n;
      } else {
        body = data.subarray(at);
        at = data.length;
      }
    }
    out.push({ ...finish(status, headerList, Buffer.from(body)), raw: data });
  }
  return out;
}

// Writes `bytes` (a string or Buffer, or an async function (socket) that writes them over time)
// and collects everything until the server ends the connection.
export function rawConnect({ port, host = '127.0.0.1', tls: useTls = false, alpn } = {}) {
  return new Promise((resolve, reject) => {
    const socket = useTls
      ? tls.connect({ port, host, rejectUnauthorized: false, ALPNProtocols: alpn ?? ['http/1.1'], servername: undefined })
      : net.connect({ port, host });
    socket.once(useTls ? 'secureConnect' : 'connect', () => resolve(socket));
    socket.once('error', reject);
  });
}

export async function rawExchange(target, bytes, { heads = [] } = {}) {
  const socket = await rawConnect(target);
  const chunks = [];
  const done = new Promise((resolve, reject) => {
    socket.on('data', (c) => chunks.push(c));
    socket.on('end', resolve);
    socket.on('close', resolve);
    socket.on('error', (e) => (e.code === 'ECONNRESET' ? resolve() : reject(e)));
  });
  if (typeof bytes === 'function') await bytes(socket);
  else socket.write(bytes);
  await done;
  socket.destroy();
  return parseResponses(Buffer.concat(chunks), heads);
}

// One HTTP/1.1 request with exactly the given headers (plus Host and Connection: close).
export async function h1(port, { method = 'GET', path = '/', headers = {}, body, tls: useTls = false } = {}) {
  const lines = [`${method} ${path} HTTP/1.1`];
  const all = { host: `127.0.0.1:${port}`, ...headers };
  const payload = body === undefined ? undefined : Buffer.from(body);
  if (payload !== undefined && !Object.keys(all).some((k) => k.toLowerCase() === 'content-length')) {
    all['content-length'] = String(payload.length);
  }
  all.connection = 'close';
  for (const [name, value] of Object.entries(all)) {
    if (value === null || value === undefined) continue;
    for (const v of Array.isArray(value) ? value : [value]) lines.push(`${name}: ${v}`);
  }
  const head = Buffer.from(`${lines.join('\r\n')}\r\n\r\n`, 'latin1');
  const [response, ...rest] = await rawExchange(
    { port, tls: useTls },
    payload ? Buffer.concat([head, payload]) : head,
    { heads: [method === 'HEAD'] },
  );
  if (!response) throw new Error(`${method} ${path}: no response`);
  if (rest.length) throw new Error(`${method} ${path}: ${rest.length} extra responses`);
  return response;
}

export function h2Session(port, { tls: useTls = false, host = '127.0.0.1' } = {}) {
  return new Promise((resolve, reject) => {
    const session = http2.connect(`${useTls ? 'https' : 'http'}://${host}:${port}`, {
      rejectUnauthorized: false,
      ALPNProtocols: ['h2'],
    });
    session.once('connect', () => resolve(session));
    session.once('error', reject);
  });
}

// One HTTP/2 request; header arrays become repeated fields (cookie crumbs).
export function h2(session, { method = 'GET', path = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const stream = session.request({ ':method': method, ':path': path, ...headers }, { endStream: body === undefined });
    const chunks = [];
    let head;
    stream.on('response', (h) => {
      head = h;
    });
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => {
      const headerList = [];
      for (const [k, v] of Object.entries(head ?? {})) {
        if (k.startsWith(':')) continue;
        for (const one of Array.isArray(v) ? v : [v]) headerList.push([k, String(one)]);
      }
      resolve(finish(Number(head?.[':status']), headerList, Buffer.concat(chunks)));
    });
    stream.on('error', reject);
    if (body !== undefined) stream.end(body);
  });
}

// Polls `probe` until it returns a truthy value; the deadline only guards against a hang.
export async function eventually(probe, { timeoutMs = 15_000, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  while (true) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what} not reached within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function runTool(cmd, args) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { encoding: 'utf8' }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${cmd} ${args.join(' ')}: ${error.message}\n${stderr}`));
      else resolve(stdout);
    });
  });
}

// A self-signed P-256 certificate for 127.0.0.1 in `dir`; returns the two paths.
export async function makeCertificate(dir, name = 'server') {
  const cert = path.join(dir, `${name}-cert.pem`);
  const key = path.join(dir, `${name}-key.pem`);
  await runTool('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
  ]);
  return { cert, key };
}

