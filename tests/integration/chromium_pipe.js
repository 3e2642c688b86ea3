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

  return { browser, profile, send, nextEvent, log: () => browserLog };
}

module.exports = { startChromium };
