// Drives headless Chromium over the DevTools protocol on a pipe (file
// descriptors 3 and 4; no network port, no WebSocket): loads the sign-in page,
// submits the password form, then asks the signed-in page for /api/auth/me.
// Prints one JSON line with what it saw. Node built-ins only.
//
//   node browser_login.js <base URL> <password> [chromium binary]
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const [base, password, chromium = 'chromium'] = process.argv.slice(2);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrel-chromium-'));
const browser = spawn(
  chromium,
  [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-dev-shm-usage', '--disable-crash-reporter', '--disable-breakpad', '--password-store=basic',
    '--remote-debugging-pipe',
    `--user-data-dir=${profile}`, 'about:blank',
  ],
  { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'], detached: true },
);
let browserLog = '';
browser.stderr.on('data', (chunk) => { browserLog = (browserLog + chunk).slice(-4000); });

const toBrowser = browser.stdio[3];
const fromBrowser = browser.stdio[4];
const pending = new Map();
const listeners = [];
let nextId = 1;
let buffer = Buffer.alloc(0);

fromBrowser.on('data', (chunk) => {
  buffer = Buffer.concat([buffer, chunk]);
  for (let end = buffer.indexOf(0); end >= 0; end = buffer.indexOf(0)) {
    const message = JSON.parse(buffer.subarray(0, end).toString('utf8'));
    buffer = buffer.subarray(end + 1);
    if (message.id !== undefined && pending.has(message.id)) {
      const { resolve, reject } = pending.get(message.id);
      pending.delete(message.id);
      if (message.error) reject(new Error(`${JSON.stringify(message.error)}`));
      else resolve(message.result);
    } else {
      for (const listener of listeners.slice()) listener(message);
    }
  }
});

function send(method, params = {}, sessionId = undefined) {
  const id = nextId++;
  const message = { id, method, params };
  if (sessionId) message.sessionId = sessionId;
  toBrowser.write(`${JSON.stringify(message)}\0`);
  return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
}

function nextEvent(method, sessionId) {
  return new Promise((resolve) => {
    const listener = (message) => {
      if (message.method !== method || message.sessionId !== sessionId) return;
      listeners.splice(listeners.indexOf(listener), 1);
      resolve(message.params);
    };
    listeners.push(listener);
  });
}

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
  process.stderr.write(`browser check did not finish\n${browserLog}\n`);
  finish(2);
}, 90000);

browser.on('exit', (code, signal) => {
  process.stderr.write(`chromium exited early (${code ?? signal})\n${browserLog}\n`);
  finish(3);
});

main().then(
  async () => {
    await closeBrowser();
    finish(0);
  },
  async (error) => {
    process.stderr.write(`${error && error.stack ? error.stack : error}\n${browserLog}\n`);
    await closeBrowser();
    finish(1);
  },
);
