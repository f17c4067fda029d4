// A UDP relay on 127.0.0.1 between QUIC clients and one server, for tests and
// benchmarks: it can drop a share of the short-header (1-RTT) datagrams each
// way, and it records the version field of every long header it passes.
//
// Usage: node udp_relay.mjs --upstream PORT [--port N] [--drop-short P] [--seed S]
//   --drop-short P  drop each short-header datagram with probability P (0..1), each
//                   direction drawn independently from a seeded generator; long-header
//                   datagrams (the handshake) always pass. Every client address starts its
//                   own generators from the seed, so each client of one relay (and of
//                   another relay with the same seed) meets the same drop pattern.
// Prints "PORT <n>" once listening, then "VERSION <to-server|to-client> 0x<8 hex>" the first
// time each direction carries a version, and on SIGTERM
// "COUNTS to-server passed=<n> dropped=<n> to-client passed=<n> dropped=<n>" and
// "SIZES to-server <size>x<n> ... to-client <size>x<n> ..." (the four commonest datagram
// sizes passed each way, commonest first) before it ends.
// Each client address gets its own upstream socket, so the server sees one peer per client.
import dgram from 'node:dgram';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback;
};
const upstreamPort = Number(option('--upstream', '0'));
const listenPort = Number(option('--port', '0'));
const dropShort = Number(option('--drop-short', '0'));
let seed = Number(option('--seed', '1')) >>> 0 || 1;
if (!(upstreamPort > 0) || !(dropShort >= 0 && dropShort <= 1)) {
  console.error('usage: udp_relay.mjs --upstream PORT [--port N] [--drop-short P] [--seed S]');
  process.exit(2);
}

// xorshift32: the same seed drops the same datagrams of a direction in the same order.
function generator(start) {
  let x = start >>> 0 || 1;
  return () => {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    return x / 4294967296;
  };
}
// One client's draws: each direction from its own generator.
const newDraw = () => ({ 'to-server': generator(seed), 'to-client': generator(seed * 2654435761) });
const counts = { 'to-server': { passed: 0, dropped: 0 }, 'to-client': { passed: 0, dropped: 0 } };
const sizes = { 'to-server': new Map(), 'to-client': new Map() };
const seenVersions = new Set();

// Whether the datagram goes on (drawn from the client's generators); records the version of a
// long header and the size of what passes.
function admit(direction, datagram, draw) {
  if (datagram.length > 0 && (datagram[0] & 0x80) !== 0) {
    if (datagram.length >= 5) {
      const version = '0x' + datagram.readUInt32BE(1).toString(16).padStart(8, '0');
      const key = direction + ' ' + version;
      if (!seenVersions.has(key)) {
        seenVersions.add(key);
        process.stdout.write('VERSION ' + key + '\n');
      }
    }
  } else if (dropShort > 0 && draw[direction]() < dropShort) {
    ++counts[direction].dropped;
    return false;
  }
  ++counts[direction].passed;
  sizes[direction].set(datagram.length, (sizes[direction].get(datagram.length) || 0) + 1);
  return true;
}

// Room for a burst: the relay must not be where datagrams are lost unasked.
function widen(socket) {
  try { socket.setRecvBufferSize(4 << 20); socket.setSendBufferSize(4 << 20); } catch (e) {}
}

const front = dgram.createSocket('udp4');
const upstreams = new Map();  // "address:port" of a client -> its socket towards the server and its draws
front.on('message', (datagram, from) => {
  const key = from.address + ':' + from.port;
  let client = upstreams.get(key);
  if (!client) {
    const up = dgram.createSocket('udp4');
    const draw = newDraw();
    up.on('message', (reply) => {
      if (admit('to-client', reply, draw)) front.send(reply, from.port, from.address);
    });
    up.on('error', () => {});
    up.bind(0, '127.0.0.1', () => widen(up));
    client = { up, draw };
    upstreams.set(key, client);
  }
  if (admit('to-server', datagram, client.draw)) client.up.send(datagram, upstreamPort, '127.0.0.1');
});
front.on('error', (e) => { console.error('udp_relay: ' + e.message); process.exit(1); });

const commonest = (direction) =>
  [...sizes[direction]].sort((a, b) => b[1] - a[1]).slice(0, 4).map(([size, n]) => `${size}x${n}`).join(' ');
function finish() {
  const c = counts;
  process.stdout.write(`COUNTS to-server passed=${c['to-server'].passed} dropped=${c['to-server'].dropped} ` +
                       `to-client passed=${c['to-client'].passed} dropped=${c['to-client'].dropped}\n` +
                       `SIZES to-server ${commonest('to-server')} to-client ${commonest('to-client')}\n`,
                       () => process.exit(0));
}
process.on('SIGTERM', finish);
process.on('SIGINT', finish);
front.bind(listenPort, '127.0.0.1', () => {
  widen(front);
  process.stdout.write('PORT ' + front.address().port + '\n');
});
