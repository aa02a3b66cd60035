// A login flood from many source addresses of one network, beside one real user who logs in
// once a second from elsewhere, for the login hardening suite. It runs in the suite's own
// process, or as a script inside a network namespace that the suite made, where the suite
// itself cannot reach the server:
//
//   node login_flood.mjs '<json request>'   prints the result as one JSON line
//     {"wait": {host, port}}                 once host:port answers (30 s at most)
//     {"post": {host, port, path, json, from}}   one request: {status, json}
//     {"flood": options}                      loginFlood(options)
//
//   await loginFlood({host, port, seconds, workers, sources, real})
//       → {flood: {status: count}, elapsed: s, real: [status, ...]}
//     workers      flood logins in flight at all times, until `seconds` have passed
//     sources      where they come from, in turn: {kind: 'v4', prefix: '127.200', count}
//                  (127.200.a.b, 250 to a /24, in order), {kind: 'v6', prefix: '2001:db8:77',
//                  count} (one address in each of `count` /64s of the /48, spread over it) or
//                  {kind: 'list', addresses} (these, in order)
//     identifiers  the names the flood logs in as, in turn (['nobody'] unless given)
//     real         {from, path, identifier, password, logins}: one login a second from `from`,
//                  each awaited, the first half a second after the flood began
//   Every flood attempt is a login with a wrong password that passes the policy, so each one
//   that gets a permit costs a full password verification.
import http from 'node:http';
import net from 'node:net';
import { pathToFileURL } from 'node:url';

function post({ host, port, path, json, from }) {
  const payload = Buffer.from(JSON.stringify(json));
  return new Promise((resolve) => {
    const req = http.request(
      {
        host,
        port,
        method: 'POST',
        path,
        localAddress: from,
        agent: false,
        headers: { 'content-type': 'application/json', 'content-length': payload.length },
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let parsed;
          try {
            parsed = JSON.parse(text);
          } catch {
            parsed = undefined;
          }
          resolve({ status: res.statusCode, json: parsed });
        });
      },
    );
    req.on('error', (e) => resolve({ status: `error ${e.code}`, json: undefined }));
    req.end(payload);
  });
}

function sourceAddress({ kind, prefix, addresses }, i) {
  if (kind === 'list') return addresses[i % addresses.length];
  if (kind === 'v4') return `${prefix}.${Math.floor(i / 250)}.${(i % 250) + 1}`;
  // An odd step goes round all 65,536 /64s of the /48 before it meets one twice.
  return `${prefix}:${((i * 7919) % 65536).toString(16)}::1`;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function loginFlood({ host, port, seconds = 10, workers = 16, sources, identifiers = ['nobody'], real }) {
  const flood = {};
  const started = Date.now();
  const deadline = started + seconds * 1000;
  let next = 0;
  const worker = async () => {
    while (Date.now() < deadline) {
      const n = next;
      next += 1;
      const from = sourceAddress(sources, n % (sources.count ?? sources.addresses.length));
      const identifier = identifiers[n % identifiers.length];
      const reply = await post({ host, port, path: '/api/v1/auth/login', from, json: { identifier, password: 'flood password' } });
      flood[reply.status] = (flood[reply.status] ?? 0) + 1;
    }
  };
  const realUser = async () => {
    const statuses = [];
    for (let i = 0; i < real.logins; i += 1) {
      const due = started + 500 + i * 1000;
      if (Date.now() < due) await sleep(due - Date.now());
      const reply = await post({ host, port, path: real.path, from: real.from, json: { identifier: real.identifier, password: real.password } });
      statuses.push(reply.status);
    }
    return statuses;
  };
  const [, realStatuses] = await Promise.all([Promise.all(Array.from({ length: workers }, worker)), realUser()]);
  return { flood, elapsed: (Date.now() - started) / 1000, real: realStatuses };
}

async function waitFor({ host, port }) {
  const deadline = Date.now() + 30_000;
  while (Date.now() < deadline) {
    const up = await new Promise((resolve) => {
      const socket = net.connect({ host, port });
      socket.once('connect', () => {
        socket.destroy();
        resolve(true);
      });
      socket.once('error', () => resolve(false));
    });
    if (up) return { up: true };
    await sleep(50);
  }
  return { up: false };
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const request = JSON.parse(process.argv[2]);
  let result;
  if (request.wait) result = await waitFor(request.wait);
  else if (request.post) result = await post(request.post);
  else result = await loginFlood(request.flood);
  process.stdout.write(`${JSON.stringify(result)}\n`);
}
