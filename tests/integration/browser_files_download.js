// Drives headless Chromium over the DevTools protocol on a pipe (file
// descriptors 3 and 4; no network port, no WebSocket): signs in with the
// password form, then, from the signed-in page, downloads files of one
// gateway's profile root with fetch as the file browser does and reads each
// blob's bytes and the attachment name the reply offers. Prints one JSON
// line with what the page saw. Node built-ins only.
//
//   node browser_files_download.js <base URL> <password> <gateway> <root> <paths as JSON> [chromium binary]
'use strict';

const { startChromium } = require('./chromium_pipe.js');

const [base, password, gateway, root, paths, chromium = 'chromium'] = process.argv.slice(2);
const { run, openSignedIn } = startChromium(chromium);

const PAGE_SCRIPT = `(async (gateway, root, paths) => {
  const seen = [];
  for (const path of paths) {
    const query = new URLSearchParams({ gateway_id: gateway, profile_name: 'default', root_id: root,
                                        relative_path: path });
    const r = await fetch('/api/files/download?' + query.toString());
    const blob = await r.blob();
    const bytes = Array.from(new Uint8Array(await blob.arrayBuffer()));
    const disposition = r.headers.get('content-disposition') || '';
    const match = /filename="([^"]*)"/.exec(disposition);
    seen.push({ path, status: r.status, bytes, type: blob.type, attachment: match ? match[1] : null });
  }
  return seen;
})`;

async function main() {
  const page = await openSignedIn(base, password);
  const seen = await page.evaluate(
    `${PAGE_SCRIPT}(${JSON.stringify(gateway)}, ${JSON.stringify(root)}, ${paths})`);
  process.stdout.write(`${JSON.stringify({ downloads: seen })}\n`);
}

run(main);
