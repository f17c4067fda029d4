// Chromium (Debian's, driven by playwright-core) opens `new WebTransport(url,
// {serverCertificateHashes})` to our WebTransport server, inside a network
// namespace of its own where only loopback is up. A P-256 certificate valid
// for 10 days is made here with openssl. Checked: ready resolves, uni
// streams and datagrams both ways, and what each side sees when the other
// closes with a code and reason. Two framings differ by design from the
// browser's and are asserted as known differences: bidirectional streams
// (ours start with the session ID alone, the browser's with 0x41 first) and
// capsules on the CONNECT stream (ours are written raw, the browser's inside
// HTTP/3 DATA frames), so close codes do not cross between the two; what each
// side reports instead is recorded and asserted.
//
// Usage: node chromium_webtransport_test.mjs <webtransport_browser_server> <node_modules dir>
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

const [serverBinary, modulesDir] = process.argv.slice(2);
const require = createRequire(join(modulesDir, 'noop.js'));
const { chromium } = require('playwright-core');

const deadline = setTimeout(() => { console.error('FAIL: time limit'); process.exit(1); }, 110_000);

// Only loopback, in the namespace that ctest started us in (unshare -n).
execFileSync('ip', ['link', 'set', 'lo', 'up']);
const links = execFileSync('ip', ['-o', 'link', 'show'], { encoding: 'utf8' }).trim().split('\n');
assert.equal(links.length, 1, 'only loopback: ' + links.join(' | '));

const dir = mkdtempSync(join(tmpdir(), 'wt-browser-'));
const cert = join(dir, 'cert.pem');
const key = join(dir, 'key.pem');
execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
  '-keyout', key, '-out', cert, '-days', '10', '-subj', '/CN=localhost',
  '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'], { stdio: 'ignore' });
const der = execFileSync('openssl', ['x509', '-in', cert, '-outform', 'der']);
const hash = [...createHash('sha256').update(der).digest()];

// Our server, one line per event.
const server = spawn(serverBinary, [cert, key], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = [];
const waiters = [];
let buffered = '';
server.stdout.on('data', (chunk) => {
  buffered += chunk.toString();
  let at;
  while ((at = buffered.indexOf('\n')) >= 0) {
    const line = buffered.slice(0, at);
    buffered = buffered.slice(at + 1);
    lines.push(line);
    for (const w of [...waiters]) w();
  }
});
function waitForLine(predicate, what, ms = 15000) {
  return new Promise((resolve, reject) => {
    const check = () => {
      const found = lines.find(predicate);
      if (found !== undefined) { cleanup(); resolve(found); }
    };
    const timer = setTimeout(() => { cleanup(); reject(new Error('no server line: ' + what + '; saw ' + JSON.stringify(lines))); }, ms);
    const cleanup = () => { clearTimeout(timer); waiters.splice(waiters.indexOf(check), 1); };
    waiters.push(check);
    check();
  });
}
const port = Number((await waitForLine((l) => l.startsWith('PORT '), 'PORT')).slice(5));

// A page on http://127.0.0.1 (a secure context) to run the script in.
const page = createServer((req, res) => { res.writeHead(200, { 'content-type': 'text/html' }); res.end('<!doctype html><title>wt</title>'); });
await new Promise((r) => page.listen(0, '127.0.0.1', r));
const pageURL = `http://127.0.0.1:${page.address().port}/`;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--disable-default-apps', '--no-default-browser-check'],
});
let failed = false;
try {
  const tab = await browser.newPage();
  await tab.goto(pageURL);
  const url = `https://127.0.0.1:${port}/wt`;

  // Session 1: ready, uni streams and datagrams both ways, the browser's bidi stream, our close.
  const first = await tab.evaluate(async ({ url, hash }) => {
    const out = {};
    const wt = new WebTransport(url, { serverCertificateHashes: [{ algorithm: 'sha-256', value: new Uint8Array(hash) }] });
    await wt.ready;
    out.ready = true;
    const enc = new TextEncoder(), dec = new TextDecoder();
    const readAll = async (readable) => {
      const reader = readable.getReader(); let text = '';
      for (;;) { const { value, done } = await reader.read(); if (done) break; text += dec.decode(value); }
      return text;
    };
    // Uni stream to the server; its answer comes back on a uni stream of its own.
    const uni = await wt.createUnidirectionalStream();
    const w = uni.getWriter(); await w.write(enc.encode('hello from chromium')); await w.close();
    const incoming = wt.incomingUnidirectionalStreams.getReader();
    const { value: replyStream } = await incoming.read();
    out.uniReply = await readAll(replyStream);
    // Datagrams both ways (sent again while no answer has come: datagrams may be lost). One read
    // stays pending across the tries: a read given up on would still take the answer when it comes.
    const dgWriter = wt.datagrams.writable.getWriter();
    const dgReader = wt.datagrams.readable.getReader();
    let dgRead = dgReader.read();
    for (let i = 0; i < 20 && !out.datagramReply; i++) {
      await dgWriter.write(enc.encode('dgram from chromium'));
      const r = await Promise.race([dgRead, new Promise((res) => setTimeout(() => res(null), 300))]);
      if (!r) continue;
      if (r.value) out.datagramReply = dec.decode(r.value);
      dgRead = dgReader.read();
    }
    // A bidirectional stream in the browser's framing.
    try {
      const bidi = await wt.createBidirectionalStream();
      const bw = bidi.writable.getWriter(); await bw.write(enc.encode('bidi')); await bw.close();
      // The stream's own outcome decides; the time limit only ends a hang.
      const text = await Promise.race([readAll(bidi.readable), new Promise((res) => setTimeout(() => res('<no answer>'), 15000))]);
      out.bidi = 'answer:' + text;
    } catch (e) { out.bidi = 'error:' + e.name + ' source=' + e.source + ' streamErrorCode=' + e.streamErrorCode; }
    // We close from the server: what the browser sees.
    await dgWriter.write(enc.encode('close-from-server'));
    const closed = await Promise.race([wt.closed.then((c) => c, (e) => ({ error: String(e) })),
                                       new Promise((res) => setTimeout(() => res({ timeout: true }), 15000))]);
    out.closedByServer = closed;
    return out;
  }, { url, hash });
  console.log('session 1:', JSON.stringify(first));
  assert.equal(first.ready, true);
  assert.equal(first.uniReply, 'echo:hello from chromium');
  assert.equal(first.datagramReply, 'echo:dgram from chromium');
  await waitForLine((l) => l === 'UNI hello from chromium', 'UNI');
  await waitForLine((l) => l === 'DATAGRAM dgram from chromium', 'DATAGRAM');
  await waitForLine((l) => l.startsWith('CLOSED closed(CloseInfo(code=4000'), 'server close');
  // Known difference 1: the browser's bidi stream starts with 0x41; ours names no session with it, so the
  // stream is handled (and refused with a reset) as an HTTP/3 request stream: no session sees it, and the
  // page's read fails with a stream error whose WebTransport code is 0 (recorded with Chromium 156).
  assert.ok(!lines.some((l) => l.startsWith('BIDI ')), 'a browser bidi stream reached a session');
  assert.equal(first.bidi, 'error:WebTransportError source=stream streamErrorCode=0');
  // Known difference 2: our CLOSE capsule is raw on the CONNECT stream, which the browser skips as an
  // unknown HTTP/3 frame; it sees the end of the stream and reports code 0 without a reason.
  assert.deepEqual(first.closedByServer, { closeCode: 0, reason: '' });

  // Session 2: the browser closes with a code and reason.
  const sessionsBefore = lines.filter((l) => l.startsWith('SESSION ')).length;
  const second = await tab.evaluate(async ({ url, hash }) => {
    const wt = new WebTransport(url, { serverCertificateHashes: [{ algorithm: 'sha-256', value: new Uint8Array(hash) }] });
    await wt.ready;
    wt.close({ closeCode: 4242, reason: 'browser bye' });
    return await wt.closed.then((c) => c, (e) => ({ error: String(e) }));
  }, { url, hash });
  console.log('session 2:', JSON.stringify(second));
  await waitForLine((l) => l.startsWith('SESSION ') && lines.filter((x) => x.startsWith('SESSION ')).length > sessionsBefore, 'second SESSION');
  const secondClosed = await waitForLine((l, i) => l.startsWith('CLOSED ') && lines.filter((x) => x.startsWith('CLOSED ')).length >= 2, 'second CLOSED');
  const closes = lines.filter((l) => l.startsWith('CLOSED '));
  console.log('server saw:', closes[closes.length - 1]);
  // The browser reports its own close information back to the page.
  assert.deepEqual(second, { closeCode: 4242, reason: 'browser bye' });
  // Known difference 2, the other way: the browser's CLOSE capsule arrives inside an HTTP/3 DATA frame (type 0,
  // length 18), which reads as an unknown capsule of type 0 whose payload is exactly the CLOSE capsule that we
  // would write for 4242 "browser bye"; the session ignores it and ends at the stream's end, without close
  // information.
  const reason = Buffer.from('browser bye');
  const closeCapsule = Buffer.concat([Buffer.from([0x68, 0x43, 4 + reason.length, 0x00, 0x00, 0x10, 0x92]), reason]);
  assert.ok(lines.includes('CAPSULE UNKNOWN_CAPSULE(type=0x0, ' + closeCapsule.length + ' bytes)'),
    'the DATA frame arrives as capsule type 0');
  assert.ok(lines.includes('CAPSULE-PAYLOAD ' + closeCapsule.toString('hex')), 'the DATA frame carries the CLOSE capsule');
  assert.ok(lines.includes('CAPSULE-INSIDE CLOSE_WEBTRANSPORT_SESSION(CloseInfo(code=4242, reason="browser bye"))'));
  assert.equal(closes[closes.length - 1], 'CLOSED closed');
  void secondClosed;

  // Session 3: a bidirectional stream that we open (the session ID alone in front of the data).
  const third = await tab.evaluate(async ({ url, hash }) => {
    const out = {};
    const wt = new WebTransport(url, { serverCertificateHashes: [{ algorithm: 'sha-256', value: new Uint8Array(hash) }] });
    await wt.ready;
    const closed = wt.closed.then((c) => ({ closed: c }), (e) => ({ closedWithError: e.name + ': ' + e.message }));
    const enc = new TextEncoder();
    // One read of the incoming streams for the whole run (a read given up on would take the stream).
    const incoming = wt.incomingBidirectionalStreams.getReader().read().then((v) => ({ stream: v }), (e) => ({ error: e.name }));
    const dg = wt.datagrams.writable.getWriter();
    // The datagram goes again while nothing has happened (it may be lost). However long the server
    // takes to act on it, the outcome is a stream or the end of the connection: a write that fails
    // because the connection is already gone is not an outcome of its own.
    for (let i = 0; i < 40 && !out.result; i++) {
      try { await dg.write(enc.encode('open-bidi')); } catch (e) {}
      const r = await Promise.race([incoming, closed, new Promise((res) => setTimeout(() => res(null), 500))]);
      if (!r) continue;
      // The incoming streams fail with the connection: what the page sees is the connection's end.
      out.result = r.stream ? 'stream' : r.error ? await closed : r;
    }
    out.after = await Promise.race([closed, new Promise((res) => setTimeout(() => res('still open'), 1000))]);
    try { wt.close(); } catch (e) {}
    return out;
  }, { url, hash });
  console.log('session 3 (our bidi framing):', JSON.stringify(third));
  await waitForLine((l) => l.startsWith('OPENED-BIDI '), 'OPENED-BIDI');
  // Known difference 1, our way (recorded with Chromium 156): the browser reads the session ID 0 in front
  // of a server-initiated bidirectional stream as an HTTP/3 DATA frame and closes the whole connection
  // with H3_FRAME_UNEXPECTED ("Unexpected DATA frame received."); the page sees the connection lost.
  assert.deepEqual(third.result, { closedWithError: 'WebTransportError: Connection lost.' });
  console.log('PASS');
} catch (e) {
  failed = true;
  console.error('FAIL:', e && e.stack ? e.stack : e);
  console.error('server lines:', JSON.stringify(lines));
} finally {
  await browser.close().catch(() => {});
  page.close();
  server.stdin.end();
  await new Promise((r) => { server.on('exit', r); setTimeout(r, 5000); });
  rmSync(dir, { recursive: true, force: true });
  clearTimeout(deadline);
}
process.exit(failed ? 1 : 0);
