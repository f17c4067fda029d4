// One timed download by Debian's Chromium (driven by playwright-core) over HTTP/3, for the
// side-by-side benchmark: the browser opens https://ORIGIN/index.html over QUIC (forced, the
// server's key trusted by its SPKI hash), then the page fetches PATH; the time of that fetch
// alone (the connection is already up) is printed as "SECONDS <s>" once the body's SHA-256 is
// checked against the expected one.
// Usage: node chromium_fetch.mjs <node_modules dir> <origin host:port> <spki sha256 base64> <path> <sha256 hex>
//        [quic version, default RFCv1]
import { createRequire } from 'node:module';
import { join } from 'node:path';

import { launchForQuic } from '../../tests/support/chromium_quic.mjs';

const [modulesDir, origin, spkiHash, path, expected, quicVersion = 'RFCv1'] = process.argv.slice(2);
const require = createRequire(join(modulesDir, 'noop.js'));
const { chromium } = require('playwright-core');

const browser = await launchForQuic(chromium, { origin, spkiHash, quicVersion });
let code = 1;
try {
  const tab = await browser.newPage();
  await tab.goto(`https://${origin}/index.html`);
  const r = await tab.evaluate(async (path) => {
    const t0 = performance.now();
    const response = await fetch(path, { cache: 'no-store' });
    const body = new Uint8Array(await response.arrayBuffer());
    const seconds = (performance.now() - t0) / 1000;
    const digest = [...new Uint8Array(await crypto.subtle.digest('SHA-256', body))]
      .map((b) => b.toString(16).padStart(2, '0')).join('');
    const entry = performance.getEntriesByType('resource').find((e) => e.name.endsWith(path));
    return { status: response.status, length: body.length, digest, seconds, protocol: entry ? entry.nextHopProtocol : '' };
  }, path);
  if (r.status !== 200 || r.digest !== expected || r.protocol !== 'h3') {
    console.error(`chromium_fetch: status ${r.status}, ${r.length} bytes, protocol ${r.protocol}, sha256 ${r.digest}`);
  } else {
    console.log('SECONDS ' + r.seconds.toFixed(3));
    code = 0;
  }
} catch (e) {
  console.error('chromium_fetch: ' + (e && e.message ? e.message : e));
} finally {
  await browser.close().catch(() => {});
}
process.exit(code);
