// Launches Debian's Chromium (through playwright-core) headless, speaking HTTP/3 to one origin
// over the QUIC version asked for and trusting that server's key by the base64 SHA-256 of its
// SubjectPublicKeyInfo. Shared by the Chromium HTTP/3 test and the HTTP/3 benchmark.
export function launchForQuic(chromium, { origin, spkiHash, quicVersion = 'RFCv1' }) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--disable-default-apps', '--no-default-browser-check',
           '--enable-quic', `--quic-version=${quicVersion}`, `--origin-to-force-quic-on=${origin}`,
           `--ignore-certificate-errors-spki-list=${spkiHash}`],
  });
}
