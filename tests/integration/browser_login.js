// Drives headless Chromium over the DevTools protocol on a pipe (file
// descriptors 3 and 4; no network port, no WebSocket): loads the sign-in page,
// submits the password form, then asks the signed-in page for /api/auth/me.
// Prints one JSON line with what it saw. Node built-ins only.
//
//   node browser_login.js <base URL> <password> [chromium binary]
'use strict';

const fs = require('node:fs');

const { startChromium } = require('./chromium_pipe.js');

const [base, password, chromium = 'chromium'] = process.argv.slice(2);
const { browser, profile, send, nextEvent, log } = startChromium(chromium);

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

const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms).unref(); });

// Lets Chromium shut down and reap its own helpers; the process group is
// killed only if it does not.
async function closeBrowser() {
  browser.removeAllListeners('exit');
  const exited = new Promise((resolve) => browser.once('exit', resolve));
  send('Browser.close').catch(() => {});
  await Promise.race([exited, pause(10000)]);
}

function finish(code) {
  clearTimeout(guard);
  try { process.kill(-browser.pid, 'SIGKILL'); } catch { /* already gone */ }
  fs.rmSync(profile, { recursive: true, force: true });
  process.exit(code);
}

// A guard against a wedged browser hanging the suite, not a timing check.
const guard = setTimeout(() => {
  process.stderr.write(`browser check did not finish\n${log()}\n`);
  finish(2);
}, 90000);

browser.on('exit', (code, signal) => {
  process.stderr.write(`chromium exited early (${code ?? signal})\n${log()}\n`);
  finish(3);
});

main().then(
  async () => {
    await closeBrowser();
    finish(0);
  },
  async (error) => {
    process.stderr.write(`${error && error.stack ? error.stack : error}\n${log()}\n`);
    await closeBrowser();
    finish(1);
  },
);
