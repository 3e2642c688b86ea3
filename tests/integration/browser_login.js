// Drives headless Chromium over the DevTools protocol on a pipe (file
// descriptors 3 and 4; no network port, no WebSocket): loads the sign-in page,
// submits the password form, then asks the signed-in page for /api/auth/me.
// Prints one JSON line with what it saw. Node built-ins only.
//
//   node browser_login.js <base URL> <password> [chromium binary]
'use strict';


const { startChromium } = require('./chromium_pipe.js');

const [base, password, chromium = 'chromium'] = process.argv.slice(2);
const { send, nextEvent, run } = startChromium(chromium);

async function main() {
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  await send('Page.enable', {}, sessionId);
  await send('Network.enable', {}, sessionId);
  const evaluate = async (expression) => {
    const reply = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId);
    if (reply.exceptionDetails) throw new Error(JSON.stringify(reply.exceptionDetails));
    return reply.result.value;
  };

  let loaded = nextEvent('Page.loadEventFired', sessionId);
  await send('Page.navigate', { url: `${base}/login?next=%2F` }, sessionId);
  await loaded;
  const title = await evaluate('document.title');
  const username = await evaluate("document.querySelector('input[name=username]').value");

  loaded = nextEvent('Page.loadEventFired', sessionId);
  await evaluate(`(() => {
    document.querySelector('input[name=password]').value = ${JSON.stringify(password)};
    document.querySelector('button[type=submit]').click();
    return true;
  })()`);
  await loaded;
  const landed = await evaluate('location.pathname');
  const me = await evaluate(
    "fetch('/api/auth/me').then(async (r) => ({ status: r.status, body: await r.text() }))",
  );
  const { cookies } = await send('Network.getCookies', { urls: [base] }, sessionId);
  process.stdout.write(`${JSON.stringify({
    title,
    username,
    landed,
    me,
    cookies: cookies.map((c) => ({ name: c.name, httpOnly: c.httpOnly, sameSite: c.sameSite })),
  })}\n`);
}

run(main);
