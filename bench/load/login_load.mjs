// Login load for bench/load/logins.sh: WORKERS logins in flight at all times for SECONDS, each
// on a fresh connection from its own loopback source address (127.1.x.y), so the attempt
// limiter (12 at once per address, one more every 10 s; 48 per /24, one more every 2.5 s) never
// refuses one: an address is used for at most ten logins, and the next address lies in the next
// /24, so each /24 sees ten logins in every 2,560. Prints one JSON line: {"ok":n,"other":{status:count},"seconds":s}.
//   node login_load.mjs PORT SECONDS WORKERS USERS_FILE PASSWORD
import http from 'node:http';
import { readFileSync } from 'node:fs';

const [port, seconds, workers, usersFile, password] = process.argv.slice(2);
const users = readFileSync(usersFile, 'utf8').split('\n').filter(Boolean);
const perAddress = 10;
let issued = 0;
let ok = 0;
const other = {};

function sourceAddress(n) {
  const index = Math.floor(n / perAddress);
  return `127.1.${index % 256}.${(Math.floor(index / 256) % 250) + 1}`;
}

function login(n, user) {
  const body = JSON.stringify({ identifier: user, password, device_id: '00000000-0000-4000-8000-00000000000' + (n % 4), device_name: 'load', client_kind: 'bench' });
  return new Promise((resolve) => {
    const req = http.request(
      {
        host: '127.0.0.1',
        port: Number(port),
        method: 'POST',
        path: '/api/v1/auth/login',
        localAddress: sourceAddress(n),
        agent: false,
        headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) },
      },
      (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      },
    );
    req.on('error', (e) => resolve(`error ${e.code}`));
    req.end(body);
  });
}

const start = process.hrtime.bigint();
const deadline = start + BigInt(Math.round(Number(seconds) * 1e9));
async function worker(w) {
  while (process.hrtime.bigint() < deadline) {
    const n = issued++;
    const status = await login(n, users[w % users.length]);
    if (status === 200) ok++;
    else other[status] = (other[status] ?? 0) + 1;
  }
}
await Promise.all(Array.from({ length: Number(workers) }, (_, w) => worker(w)));
const took = Number(process.hrtime.bigint() - start) / 1e9;
console.log(JSON.stringify({ ok, other, seconds: took }));
