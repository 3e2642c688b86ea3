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
const { send, nextEvent, run } = startChromium(chromium);

async function main() {
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  await send('Page.enable', {}, sessionId);
  const evaluate = async (expression) => {
    const reply = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId);
    if (reply.exceptionDetails) throw new Error(JSON.stringify(reply.exceptionDetails));
    return reply.result.value;
  };

  let loaded = nextEvent('Page.loadEventFired', sessionId);
  await send('Page.navigate', { url: `${base}/login?next=%2F` }, sessionId);
  await loaded;
  loaded = nextEvent('Page.loadEventFired', sessionId);
  await evaluate(`(() => {
    document.querySelector('input[name=password]').value = ${JSON.stringify(password)};
    document.querySelector('button[type=submit]').click();
    return true;
  })()`);
  await loaded;
  loaded = nextEvent('Page.loadEventFired', sessionId);
  await send('Page.navigate', { url: `${base}/terminal-check.html` }, sessionId);
  await loaded;
  const seen = await evaluate('window.checkTerminal()');
  process.stdout.write(`${JSON.stringify(seen)}\n`);
}

run(main);
