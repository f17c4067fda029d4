// Chromium (Debian's, driven by playwright-core) fetches files from our HTTP/3
// file server (h3-serve) over QUIC version 1 and over QUIC version 2, inside a
// network namespace of its own where only loopback is up. The browser reaches
// the server through a UDP relay that records the version field of every long
// header each way, so the test sees on the wire which version was spoken.
// Checked for each version: every file arrives byte for byte over h3, a missing
// file is a 404, and the long headers both ways carried only the version asked
// for. Then 150 small files one after another on the same page: more requests
// than the 100 streams the server lets a connection open at once, all over the
// one connection (none of them waits for a new one), each byte for byte. The
// certificate is a self-signed P-256 one made here; the browser trusts its key
// by hash (--ignore-certificate-errors-spki-list).
//
// Usage: node chromium_h3_test.mjs <h3-serve> <udp_relay.mjs> <node_modules dir>
import { execFileSync, spawn } from 'node:child_process';
import { createHash, createPublicKey, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

import { launchForQuic } from '../../../support/chromium_quic.mjs';

const [serveBinary, relayScript, modulesDir] = process.argv.slice(2);
const require = createRequire(join(modulesDir, 'noop.js'));
const { chromium } = require('playwright-core');

const deadline = setTimeout(() => { console.error('FAIL: time limit'); process.exit(1); }, 130_000);

// Only loopback, in the namespace that ctest started us in (unshare -n).
execFileSync('ip', ['link', 'set', 'lo', 'up']);
const links = execFileSync('ip', ['-o', 'link', 'show'], { encoding: 'utf8' }).trim().split('\n');
assert.equal(links.length, 1, 'only loopback: ' + links.join(' | '));

const dir = mkdtempSync(join(tmpdir(), 'h3-browser-'));
const cert = join(dir, 'cert.pem');
const key = join(dir, 'key.pem');
execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
  '-keyout', key, '-out', cert, '-days', '10', '-subj', '/CN=localhost',
  '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'], { stdio: 'ignore' });
const spki = createPublicKey(readFileSync(cert)).export({ type: 'spki', format: 'der' });
const spkiHash = createHash('sha256').update(spki).digest('base64');

// The files: a page to fetch from (same origin), a multi-megabyte body of odd size, a small one and an empty one.
const root = join(dir, 'htdocs');
mkdirSync(join(root, 'sub'), { recursive: true });
writeFileSync(join(root, 'index.html'), '<!doctype html><title>h3</title>');
const files = { '/large.bin': randomBytes(3 * 1024 * 1024 + 17), '/sub/small.txt': Buffer.from('small file\n'),
                '/empty.bin': Buffer.alloc(0) };
for (const [path, bytes] of Object.entries(files)) writeFileSync(join(root, path), bytes);
// A page of many resources: 150 small files of their own sizes.
mkdirSync(join(root, 'many'), { recursive: true });
const manyFiles = {};
for (let i = 0; i < 150; ++i) manyFiles[`/many/f${i}.bin`] = randomBytes(200 + 13 * i);
for (const [path, bytes] of Object.entries(manyFiles)) writeFileSync(join(root, path), bytes);
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// A child that reports lines on stdout; `waitFor` resolves with the first line matching.
function startLined(command, argv) {
  const child = spawn(command, argv, { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  const waiters = new Set();
  let buffered = '';
  child.stdout.on('data', (chunk) => {
    buffered += chunk.toString();
    let at;
    while ((at = buffered.indexOf('\n')) >= 0) {
      lines.push(buffered.slice(0, at));
      buffered = buffered.slice(at + 1);
      for (const w of [...waiters]) w();
    }
  });
  const exited = new Promise((r) => child.on('close', r));  // after its output is read
  const waitFor = (predicate, what, ms = 15000) => new Promise((resolve, reject) => {
    const check = () => {
      const found = lines.find(predicate);
      if (found === undefined) return;
      clearTimeout(timer); waiters.delete(check); resolve(found);
    };
    const timer = setTimeout(() => { waiters.delete(check); reject(new Error('no line: ' + what + '; saw ' + JSON.stringify(lines))); }, ms);
    waiters.add(check);
    check();
  });
  const stop = async () => { child.kill('SIGTERM'); await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]); };
  return { lines, waitFor, stop };
}

const server = startLined(serveBinary, ['--cert', cert, '--key', key, '--root', root]);
const serverPort = Number((await server.waitFor((l) => l.startsWith('listening '), 'listening')).split(':').pop());

// One browser run over one QUIC version, through a fresh relay: what the page saw and what the relay saw.
async function fetchOver(quicVersion) {
  const relay = startLined('node', [relayScript, '--upstream', String(serverPort)]);
  const relayPort = Number((await relay.waitFor((l) => l.startsWith('PORT '), 'relay PORT')).slice(5));
  const origin = `127.0.0.1:${relayPort}`;
  const browser = await launchForQuic(chromium, { origin, spkiHash, quicVersion });
  try {
    const tab = await browser.newPage();
    const landing = await tab.goto(`https://${origin}/index.html`);
    assert.equal(landing.status(), 200, quicVersion + ': the page');
    const seen = await tab.evaluate(async (paths) => {
      const out = {};
      for (const path of paths) {
        const response = await fetch(path, { cache: 'no-store' });
        const body = new Uint8Array(await response.arrayBuffer());
        const digest = [...new Uint8Array(await crypto.subtle.digest('SHA-256', body))]
          .map((b) => b.toString(16).padStart(2, '0')).join('');
        out[path] = { status: response.status, length: body.length, sha256: digest };
      }
      out.protocols = [...new Set(performance.getEntriesByType('resource').map((e) => e.nextHopProtocol))];
      return out;
    }, [...Object.keys(files), '/missing.bin']);
    // One after another; a fetch that waits ten seconds (for a stream the server never allows) fails.
    const many = await tab.evaluate(async (paths) => {
      performance.setResourceTimingBufferSize(1000);
      const out = { files: {}, errors: [] };
      for (const path of paths) {
        const abort = new AbortController();
        const timer = setTimeout(() => abort.abort(), 10_000);
        try {
          const response = await fetch(path, { cache: 'no-store', signal: abort.signal });
          const body = new Uint8Array(await response.arrayBuffer());
          const digest = [...new Uint8Array(await crypto.subtle.digest('SHA-256', body))]
            .map((b) => b.toString(16).padStart(2, '0')).join('');
          out.files[path] = { status: response.status, length: body.length, sha256: digest };
        } catch (e) {
          out.errors.push(path + ': ' + e);
          break;
        } finally {
          clearTimeout(timer);
        }
      }
      // A fetch that had to set up a connection of its own shows its connect time.
      const entries = performance.getEntriesByType('resource').filter((e) => paths.some((p) => e.name.endsWith(p)));
      const connecting = entries.filter((e) => e.connectEnd > e.connectStart);
      out.newConnections = connecting.length;
      out.newConnectionPaths = connecting.map((e) => new URL(e.name).pathname + ' ' + (e.connectEnd - e.connectStart).toFixed(1) + ' ms');
      out.protocols = [...new Set(entries.map((e) => e.nextHopProtocol))];
      return out;
    }, Object.keys(manyFiles));
    return { seen, many, relay };
  } finally {
    await browser.close().catch(() => {});
    await relay.stop();
  }
}

const versions = [['RFCv1', '0x00000001'], ['RFCv2', '0x6b3343cf']];
let failed = false;
try {
  for (const [name, wire] of versions) {
    const { seen, many, relay } = await fetchOver(name);
    console.log(name + ':', JSON.stringify(seen));
    console.log(name + ' many:', Object.keys(many.files).length, 'files,', many.newConnections, 'new connections,',
      JSON.stringify(many.errors), JSON.stringify(many.protocols), JSON.stringify(many.newConnectionPaths));
    assert.deepEqual(many.errors, [], name + ': every one of the many files');
    for (const [path, bytes] of Object.entries(manyFiles)) {
      assert.deepEqual(many.files[path], { status: 200, length: bytes.length, sha256: sha256(bytes) }, name + ' ' + path);
    }
    assert.equal(many.newConnections, 0, name + ': the many files over the connection already open');
    assert.ok(many.protocols.length === 1 && many.protocols[0].startsWith('h3'), name + ': the many files over HTTP/3');
    for (const [path, bytes] of Object.entries(files)) {
      assert.deepEqual(seen[path], { status: 200, length: bytes.length, sha256: sha256(bytes) }, name + ' ' + path);
    }
    assert.equal(seen['/missing.bin'].status, 404, name + ': a missing file');
    // Chromium 156 names the protocol "h3" over v1 and "h3/quic2draft08" over v2 (the ALPN is h3 either way).
    assert.ok(seen.protocols.length === 1 && seen.protocols[0].startsWith('h3'), name + ': every fetch over HTTP/3: ' + seen.protocols);
    const onWire = relay.lines.filter((l) => l.startsWith('VERSION ')).sort();
    console.log(name + ' on the wire:', JSON.stringify(onWire), relay.lines.find((l) => l.startsWith('COUNTS ')));
    assert.deepEqual(onWire, [`VERSION to-client ${wire}`, `VERSION to-server ${wire}`], name + ': long-header versions');
  }
  console.log('PASS');
} catch (e) {
  failed = true;
  console.error('FAIL:', e && e.stack ? e.stack : e);
} finally {
  await server.stop();
  rmSync(dir, { recursive: true, force: true });
  clearTimeout(deadline);
}
process.exit(failed ? 1 : 0);
