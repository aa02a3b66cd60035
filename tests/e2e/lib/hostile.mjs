// What the suites that play a hostile client share: the probe that an ordinary client is still
// served, and raw sockets that write bytes and collect whatever comes back.
//
//   await assertServed(svc, what, {tls?})  the process is running and GET /healthz answers 200
//                                     within a second, on a connection of its own (within
//                                     probeLimit(svc) once the suite has measured the quiet probe)
//   await measureQuietProbe(svc)      how long /healthz takes on this machine before an attack
//   probeLimit(svc, ms = 1000)        `ms`, plus what a machine this busy adds to it
//   await probeHealthz(svc, {tls?, from?, limitMs = 1000})  one GET /healthz on a connection of
//                                     its own → {status, ms}; `status` says what went wrong when
//                                     no status line came within `limitMs`
//   const peer = await openRaw({port, tls?, alpn?, from?})  a raw connection; peer.socket, peer.data()
//                                     (every byte received so far), await peer.closed (resolves
//                                     once the server ended the connection or it broke);
//                                     `from` is the loopback source address
//   kernelSockets()                   every IPv4 and IPv6 TCP socket of the machine as the kernel
//                                     lists it: {localPort, remotePort, state, txQueue, rxQueue, inode}
//   sleep(ms)
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';

export const H2_PREFACE = 'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// GET /healthz on a connection of its own (from the loopback address `from`, if given): its
// status (or what went wrong) and how long it took.
export async function probeHealthz(svc, { tls: useTls = false, from, limitMs = 1000 } = {}) {
  const started = Date.now();
  const status = await new Promise((resolve) => {
    const local = from === undefined ? {} : { localAddress: from };
    const socket = useTls
      ? tls.connect({ port: svc.port, host: '127.0.0.1', rejectUnauthorized: false, ALPNProtocols: ['http/1.1'], ...local })
      : net.connect({ port: svc.port, host: '127.0.0.1', ...local });
    const chunks = [];
    const timer = setTimeout(() => {
      socket.destroy();
      resolve(`no answer within ${limitMs} ms`);
    }, limitMs);
    socket.on(useTls ? 'secureConnect' : 'connect', () =>
      socket.write(`GET /healthz HTTP/1.1\r\nhost: 127.0.0.1:${svc.port}\r\nconnection: close\r\n\r\n`),
    );
    socket.on('data', (c) => chunks.push(c));
    const done = () => {
      clearTimeout(timer);
      const m = /^HTTP\/1\.1 (\d{3})/.exec(Buffer.concat(chunks).toString('latin1'));
      resolve(m ? Number(m[1]) : 'no status line');
    };
    socket.on('end', done);
    socket.on('error', done);
  });
  return { status, ms: Date.now() - started };
}

// The slowest of a few probes of the idle server, kept with it: on a machine kept busy by other
// work every answer takes longer, the probes during an attack too, so their limit grows with it.
export async function measureQuietProbe(svc, { tls: useTls = false } = {}) {
  let slowest = 0;
  for (let i = 0; i < 5; i += 1) {
    const { status, ms } = await probeHealthz(svc, { tls: useTls, limitMs: 10_000 });
    assert.equal(status, 200, `the quiet probe\n${svc.server.stderr()}`);
    slowest = Math.max(slowest, ms);
  }
  svc.quietProbeMs = slowest;
  return slowest;
}

// A latency limit that holds on a quiet machine, where an idle probe takes a few milliseconds,
// widened by twenty times the quiet probe of this run.
export const probeLimit = (svc, ms = 1000) => ms + 20 * (svc.quietProbeMs ?? 0);

export async function assertServed(svc, what, { tls: useTls = false } = {}) {
  assert.equal(svc.server.child.exitCode, null, `${what}: the process ended\n${svc.server.stderr()}`);
  assert.equal(svc.server.child.signalCode, null, `${what}: the process was killed\n${svc.server.stderr()}`);
  const { status, ms } = await probeHealthz(svc, { tls: useTls, limitMs: probeLimit(svc) });
  const quiet = svc.quietProbeMs === undefined ? '' : ` (quiet: ${svc.quietProbeMs} ms)`;
  assert.equal(status, 200, `${what}: /healthz after ${ms} ms${quiet}\n${svc.server.stderr()}`);
}

const TCP_STATES = { '01': 'ESTABLISHED', '04': 'FIN_WAIT1', '05': 'FIN_WAIT2', '06': 'TIME_WAIT', '07': 'CLOSE',
  '08': 'CLOSE_WAIT', '09': 'LAST_ACK', '0A': 'LISTEN', '0B': 'CLOSING' };
export function kernelSockets() {
  const out = [];
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = readFileSync(file, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10) continue;
      const port = (address) => parseInt(address.split(':')[1], 16);
      const [tx, rx] = f[4].split(':').map((n) => parseInt(n, 16));
      out.push({ localPort: port(f[1]), remotePort: port(f[2]), state: TCP_STATES[f[3]] ?? f[3], txQueue: tx,
        rxQueue: rx, inode: f[9] });
    }
  }
  return out;
}

export function openRaw({ port, host = '127.0.0.1', tls: useTls = false, alpn, from } = {}) {
  return new Promise((resolve, reject) => {
    const local = from === undefined ? {} : { localAddress: from };
    const socket = useTls
      ? tls.connect({ port, host, rejectUnauthorized: false, ALPNProtocols: alpn ?? ['http/1.1'], ...local })
      : net.connect({ port, host, ...local });
    const chunks = [];
    let settle;
    const closed = new Promise((r) => {
      settle = r;
    });
    socket.on('data', (c) => chunks.push(c));
    socket.on('end', () => settle());
    socket.on('close', () => settle());
    socket.on('error', () => settle());
    socket.once(useTls ? 'secureConnect' : 'connect', () =>
      resolve({ socket, closed, data: () => Buffer.concat(chunks) }),
    );
    socket.once('error', reject);
  });
}

// HTTP/2 spoken frame by frame, for what node:http2 will not send (a request without
// :authority, a reset right behind its HEADERS, a window that never opens).
//   const h = await openH2({port, settings?})  sends the preface and a SETTINGS frame (`settings`:
//                                     [[id, value]]), and acknowledges the server's SETTINGS
//   h.request(streamId, headers, {endStream?})  a HEADERS frame; `headers` [[name, value]] go out
//                                     as literal fields, uncompressed
//   h.send(type, flags, streamId, payload)     any frame
//   h.frames                          every frame received: {type, flags, stream, payload}
//   await h.closed
export const H2 = { DATA: 0, HEADERS: 1, RST_STREAM: 3, SETTINGS: 4, PING: 6, GOAWAY: 7, WINDOW_UPDATE: 8 };

function hpackLength(n) {
  if (n < 127) return Buffer.from([n]);
  const out = [127];
  n -= 127;
  while (n >= 128) {
    out.push((n % 128) + 128);
    n = Math.floor(n / 128);
  }
  out.push(n);
  return Buffer.from(out);
}

export function hpackLiterals(headers) {
  const parts = [];
  for (const [name, value] of headers) {
    parts.push(Buffer.from([0]), hpackLength(Buffer.byteLength(name)), Buffer.from(name));
    parts.push(hpackLength(Buffer.byteLength(value)), Buffer.from(value));
  }
  return Buffer.concat(parts);
}

export async function openH2({ port, host = '127.0.0.1', tls: useTls = false, alpn, settings = [], preface = true } = {}) {
  const peer = await openRaw({ port, host, tls: useTls, alpn });
  const frames = [];
  let pending = Buffer.alloc(0);
  let prefaceSeen = false;
  const send = (type, flags, stream, payload = Buffer.alloc(0)) => {
    const head = Buffer.alloc(9);
    head.writeUIntBE(payload.length, 0, 3);
    head[3] = type;
    head[4] = flags;
    head.writeUInt32BE(stream, 5);
    if (!peer.socket.destroyed) peer.socket.write(Buffer.concat([head, payload]));
  };
  peer.socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= 9) {
      const length = pending.readUIntBE(0, 3);
      if (pending.length < 9 + length) break;
      const frame = { type: pending[3], flags: pending[4], stream: pending.readUInt32BE(5) & 0x7fffffff, payload: pending.subarray(9, 9 + length) };
      pending = pending.subarray(9 + length);
      frames.push(frame);
      if (frame.type === H2.SETTINGS && !(frame.flags & 1)) {
        prefaceSeen = true;
        send(H2.SETTINGS, 1, 0);
      }
    }
  });
  if (preface) {
    peer.socket.write(H2_PREFACE);
    const body = Buffer.alloc(6 * settings.length);
    settings.forEach(([id, value], i) => {
      body.writeUInt16BE(id, 6 * i);
      body.writeUInt32BE(value, 6 * i + 2);
    });
    send(H2.SETTINGS, 0, 0, body);
  }
  return {
    ...peer,
    frames,
    get ready() {
      return prefaceSeen;
    },
    send,
    request(stream, headers, { endStream = true } = {}) {
      send(H2.HEADERS, 0x4 | (endStream ? 0x1 : 0), stream, hpackLiterals(headers));
    },
    // The server's GOAWAY, once it has come.
    goaway() {
      const frame = frames.find((f) => f.type === H2.GOAWAY);
      return frame && { lastStream: frame.payload.readUInt32BE(0) & 0x7fffffff, code: frame.payload.readUInt32BE(4) };
    },
  };
}
