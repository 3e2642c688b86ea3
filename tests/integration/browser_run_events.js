// Drives headless Chromium over the DevTools protocol on a pipe (file
// descriptors 3 and 4; no network port, no WebSocket): signs in with the
// password form, then, from the signed-in page, sends one chat message and
// follows its finished run with EventSource, then sends one the agent holds
// open and follows that run while it works. Prints one JSON line with what
// the page saw. Node built-ins only.
//
//   node browser_run_events.js <base URL> <password> <held message> [chromium binary]
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const [base, password, heldMessage, chromium = 'chromium'] = process.argv.slice(2);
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

// Runs in the page. Every run event name the service emits is listened for;
// the test compares what arrived with the raw stream, so a name missing here
// shows up as a difference rather than passing unseen.
const PAGE_SCRIPT = `(async (heldMessage) => {
  const me = await (await fetch('/api/auth/me')).json();
  const headers = { 'content-type': 'application/json', 'x-ombrel-csrf': me.csrf_token };
  const created = await fetch('/api/sessions', { method: 'POST', headers, body: JSON.stringify({ name: 'browser' }) });
  const sessionId = (await created.json()).id;
  const send = (content) => fetch('/api/messages/stream', {
    method: 'POST', headers, body: JSON.stringify({ session_id: sessionId, content, agent_id: 'kivo' }),
  });
  const runs = async () => (await fetch('/api/chat-runs?session_id=' + encodeURIComponent(sessionId))).json();
  const names = ['snapshot', 'queued', 'attachment_receipt', 'user_message', 'status', 'detail', 'heartbeat',
    'content_delta', 'content', 'tool_call', 'tool_result', 'reasoning', 'run_state', 'chat_run', 'complete', 'error',
    'message', 'done'];
  const follow = (runId) => new Promise((resolve, reject) => {
    const seen = [];
    const source = new EventSource('/api/chat-runs/' + encodeURIComponent(runId) + '/events');
    const take = (event) => {
      seen.push({ type: event.type, id: event.lastEventId, data: JSON.parse(event.data) });
      // The stream ends after "done"; closing keeps EventSource from reconnecting.
      if (event.type === 'done') { source.close(); resolve(seen); }
    };
    for (const name of names) source.addEventListener(name, take);
    source.onerror = () => {
      source.close();
      reject(new Error('EventSource failed after ' + JSON.stringify(seen.map((e) => e.type))));
    };
  });

  const first = await send('hello');
  const firstBody = await first.text();
  const finishedList = await runs();
  const finishedRun = finishedList[0].run_id;
  const finished = await follow(finishedRun);

  const held = await send(heldMessage);
  const heldBody = held.text();
  let liveRun;
  for (let tries = 0; !liveRun && tries < 400; ++tries) {
    const found = (await runs()).find((run) => run.run_id !== finishedRun);
    if (found) liveRun = found.run_id;
    else await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const live = await follow(liveRun);
  const liveBody = await heldBody;
  return {
    session_id: sessionId,
    first_send: { status: first.status, body: firstBody },
    listed_after_first: finishedList.length,
    finished_run: finishedRun,
    finished,
    held_send: { status: held.status, body: liveBody },
    live_run: liveRun,
    live,
    runs_at_end: await runs(),
  };
})`;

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
  const landed = await evaluate('location.pathname');
  const seen = await evaluate(`${PAGE_SCRIPT}(${JSON.stringify(heldMessage)})`);
  process.stdout.write(`${JSON.stringify({ landed, ...seen })}\n`);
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
