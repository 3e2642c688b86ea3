// Drives headless Chromium over the DevTools protocol on a pipe: signs in
// with the password form, opens the small terminal test page from the
// server's dist folder and runs its check: typing switched on, a tab opened,
// its events followed with EventSource, "ping\r" typed with the CSRF header,
// and the echo decoded from "dataB64". Prints one JSON line with what the
// page saw. Node built-ins only.
//
//   node browser_terminal.js <base URL> <password> [chromium binary]
'use strict';

const { startChromium } = require('./chromium_pipe.js');

const [base, password, chromium = 'chromium'] = process.argv.slice(2);
const { run, openSignedIn } = startChromium(chromium);

async function main() {
  const { evaluate, navigate } = await openSignedIn(base, password);
  await navigate(`${base}/terminal-check.html`);
  const seen = await evaluate('window.checkTerminal()');
  process.stdout.write(`${JSON.stringify(seen)}\n`);
}

run(main);
