// JSON requests to the running service for the API suites: one HTTP/1.1 request on a connection
// of its own (node:http), and the checks their replies and audit rows share.
//
//   await call(port, method, path, {json, body, token, cookie, from, host, headers, chunked, setHost})
//       → {status, headers, text, json}
//     json      sent as the body, serialised
//     body      a string or Buffer sent as is
//     token     sent as "Authorization: Bearer <token>"; cookie as the Cookie header
//     from      the loopback source address to speak from (see nextAddress)
//     host      the address to connect to: '127.0.0.1' unless given (e.g. '::1')
//     headers   further request headers; content-length, authorization and cookie win over them
//     chunked   sends the body without a length, so the server reads it up to its own limit
//               rather than refusing it by the announced length
//     setHost   false: no Host header unless `headers` names one
//   The reply's `json` is the parsed body, undefined when the body is empty or not JSON.
//
//   nextAddress()            a loopback address in a /24 no earlier call returned (127.x.y.1), so
//                            that the attempt limiter (per address and per /24) of one test never
//                            refuses another
//   assertError(reply, status, message, what)   the status and a body of exactly {error: message}
//   assertEvent(row, expected, what)            an audit row: its id and time by form, every
//                            other column exactly (`expected` over empty defaults)
//   UUID_V4                  the form of the identifiers the service makes
//   await seedAccount(svc)   a user seeded straight into the database with one session: {user, token}
//   await putBundle(svc, who, namespace, body)   the first PUT of `who`'s bundle (If-Match: 0)
import assert from 'node:assert/strict';
import http from 'node:http';
import { createHash, randomBytes } from 'node:crypto';

export const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

function parsedOrUndefined(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function call(
  port,
  method,
  path,
  { json, body, token, cookie, from, host = '127.0.0.1', headers = {}, chunked = false, setHost = true } = {},
) {
  const payload = json !== undefined ? Buffer.from(JSON.stringify(json)) : body !== undefined ? Buffer.from(body) : null;
  const all = { ...headers };
  if (payload && !chunked) all['content-length'] = payload.length;
  if (token) all.authorization = `Bearer ${token}`;
  if (cookie) all.cookie = cookie;
  const options = { host, port, method, path, headers: all, setHost, agent: false };
  if (from !== undefined) options.localAddress = from;
  return new Promise((resolve, reject) => {
    const req = http.request(options, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        resolve({ status: res.statusCode, headers: res.headers, text, json: parsedOrUndefined(text) });
      });
    });
    req.on('error', reject);
    if (payload) req.write(payload);
    req.end();
  });
}

let addressCount = 0;
export function nextAddress() {
  addressCount += 1;
  return `127.${Math.floor(addressCount / 256) + 1}.${addressCount % 256}.1`;
}

export function assertError(reply, status, message, what) {
  assert.equal(reply.status, status, `${what}: ${reply.text}`);
  assert.deepEqual(reply.json, { error: message }, what);
}

export function assertEvent(row, expected, what) {
  assert.match(row.id, UUID_V4, what);
  assert.ok(Math.abs(row.at - Date.now() / 1000) < 120, `${what}: at`);
  const { id, at, ...rest } = row;
  assert.deepEqual(rest, { namespace: '', generation: 0, bytes: 0, detail: '', source_ip: '', ...expected }, what);
}

// A bundle envelope as a client uploads it: `size` random ciphertext bytes with their nonce and
// SHA-256, serialised.
export function bundleEnvelope(size = 64) {
  const ciphertext = randomBytes(size);
  return JSON.stringify({
    format_version: 1,
    nonce: randomBytes(12).toString('base64'),
    ciphertext: ciphertext.toString('base64'),
    sha256: createHash('sha256').update(ciphertext).digest('hex'),
  });
}

export async function seedAccount(svc) {
  const user = await svc.db.seedUser({ key_generation: 1, envelope: '{}' });
  const { token } = await svc.db.seedSession({ userId: user.id });
  return { user, token };
}

export const putBundle = (svc, who, namespace, body) =>
  call(svc.port, 'PUT', `/api/v1/sync/bundles/${namespace}`, {
    token: who.token,
    body,
    headers: { 'if-match': '0', 'content-type': 'application/json' },
  });
