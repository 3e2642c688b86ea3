// Starts headless Chromium driven over the DevTools protocol on a pipe (file
// descriptors 3 and 4; no network port, no WebSocket). Node built-ins only.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// The browser process, its profile folder, `send` (a protocol call, answered
// by a promise), `nextEvent` (the next event of a method on a session) and
// `log()` (the last 4000 characters of its standard error).
function startChromium(chromium) {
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

  // Calls `listener` with the params of every later event of `method` on
  // `sessionId`, until the browser closes.
  function onEvent(method, sessionId, listener) {
    listeners.push((message) => {
      if (message.method === method && message.sessionId === sessionId) listener(message.params);
    });
  }

  // A new blank tab with its page events on: its session id, `evaluate` (an
  // expression's value, awaited) and `navigate` (resolves once the page has
  // loaded). `network` also turns on the tab's network domain.
  async function openPage({ network = false } = {}) {
    const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
    await send('Page.enable', {}, sessionId);
    if (network) await send('Network.enable', {}, sessionId);
    const evaluate = async (expression) => {
      const reply = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId);
      if (reply.exceptionDetails) throw new Error(JSON.stringify(reply.exceptionDetails));
      return reply.result.value;
    };
    const navigate = async (url) => {
      const loaded = nextEvent('Page.loadEventFired', sessionId);
      await send('Page.navigate', { url }, sessionId);
      await loaded;
    };
    return { sessionId, evaluate, navigate };
  }

  // Submits the sign-in form already loaded in `page` with `password` and
  // waits for the page it leads to.
  async function submitSignIn(page, password) {
    const loaded = nextEvent('Page.loadEventFired', page.sessionId);
    await page.evaluate(`(() => {
      document.querySelector('input[name=password]').value = ${JSON.stringify(password)};
      document.querySelector('button[type=submit]').click();
      return true;
    })()`);
    await loaded;
  }

  // A new tab signed in through the sign-in page at `base`.
  async function openSignedIn(base, password) {
    const page = await openPage();
    await page.navigate(`${base}/login?next=%2F`);
    await submitSignIn(page, password);
    return page;
  }

  // Runs `main`, then closes the browser and ends the process: 0 when `main`
  // succeeded, 1 when it threw, 2 when it did not finish within 90 s, 3 when
  // Chromium exited first.
  function run(main) {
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
  }

  return {
    browser, profile, send, nextEvent, onEvent, log: () => browserLog, run, openPage, submitSignIn, openSignedIn,
  };
}

module.exports = { startChromium };
