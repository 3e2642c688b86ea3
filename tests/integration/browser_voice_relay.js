// Drives headless Chromium over the DevTools protocol on a pipe: signs in
// with the password form, opens the voice relay page served from the test's
// dist folder and runs its call (voice_relay_page.html) with the speech
// chunks of a JSON file. The chunks go straight to the page, not through the
// server, whose reply boundary rewrites JSON files. Prints one JSON line with
// what the page saw. Node built-ins only.
//
//   node browser_voice_relay.js <base URL> <password> <chunks file> [chromium binary]
'use strict';

const fs = require('node:fs');
const { startChromium } = require('./chromium_pipe.js');

const [base, password, chunksFile, chromium = 'chromium'] = process.argv.slice(2);
const { run, openSignedIn } = startChromium(chromium);

async function main() {
  const page = await openSignedIn(base, password);
  const landed = await page.evaluate('location.pathname');
  await page.navigate(`${base}/voice-relay.html`);
  const chunks = fs.readFileSync(chunksFile, 'utf8');
  const seen = await page.evaluate(`window.voiceRelayCall(${chunks})`);
  process.stdout.write(`${JSON.stringify({ landed, ...seen })}\n`);
}

run(main);
