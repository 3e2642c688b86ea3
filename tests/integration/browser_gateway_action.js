// Drives headless Chromium over the DevTools protocol on a pipe (file
// descriptors 3 and 4; no network port, no WebSocket): signs in with the
// password form, then, from the signed-in page, asks for the gateway's
// status as the gateway page does and shows the reply in the page. Then a
// page served from another origin (a server of this script's own, on
// loopback) posts the same request; the browser's network log gives the
// status the service answered it. Prints one JSON line. Node built-ins only.
//
//   node browser_gateway_action.js <base URL> <password> [chromium binary]
'use strict';

const http = require('node:http');
const { startChromium } = require('./chromium_pipe.js');

const [base, password, chromium = 'chromium'] = process.argv.slice(2);
const { run, openPage, openSignedIn, onEvent } = startChromium(chromium);

const PAGE_SCRIPT = `(async () => {
  const me = await (await fetch('/api/auth/me')).json();
  const r = await fetch('/api/gateway/action', {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-ombrel-csrf': me.csrf_token },
    body: JSON.stringify({ action: 'status' }),
  });
  const shown = document.createElement('pre');
  shown.id = 'gateway-reply';
  shown.textContent = await r.text();
  document.body.appendChild(shown);
  return { status: r.status, shown: document.getElementById('gateway-reply').textContent };
})()`;

// A page of another origin that posts to the service with the browser's
// cookies; the reply is opaque to the page.
function foreignPage(target) {
  return `<!doctype html><title>elsewhere</title><script>
    fetch(${JSON.stringify(target)}, { method: 'POST', mode: 'no-cors', credentials: 'include',
      headers: { 'content-type': 'text/plain' }, body: JSON.stringify({ action: 'status' }) })
      .then((r) => { document.title = 'sent:' + r.type; }, (e) => { document.title = 'failed:' + e; });
  </script>`;
}

function serveForeign(target) {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(foreignPage(target));
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

async function main() {
  const page = await openSignedIn(base, password);
  const own = await page.evaluate(PAGE_SCRIPT);

  const target = `${base}/api/gateway/action`;
  const foreign = await serveForeign(target);
  const elsewhere = await openPage({ network: true });
  const answered = new Promise((resolve) => {
    onEvent('Network.responseReceived', elsewhere.sessionId, (params) => {
      if (params.response.url === target) resolve(params.response.status);
    });
  });
  await elsewhere.navigate(`http://localhost:${foreign.address().port}/`);
  const foreignStatus = await answered;
  let title = await elsewhere.evaluate('document.title');
  for (let i = 0; i < 200 && title === 'elsewhere'; i += 1) {
    await new Promise((resolve) => { setTimeout(resolve, 50); });
    title = await elsewhere.evaluate('document.title');
  }
  foreign.close();
  process.stdout.write(`${JSON.stringify({ own, foreign: { status: foreignStatus, title } })}\n`);
}

run(main);
