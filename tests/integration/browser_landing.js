// The landing page (web/index.html) in headless Chromium, as the service
// serves it: signed out, follows its sign-in link and signs in; signed in,
// reads who it names and the agents it lists, then signs out with its button.
// Every script error and console message the page causes is collected, so a
// header that blocks the page (a content security policy, say) shows.
// Prints one JSON line with what it saw. Node built-ins only.
//
//   node browser_landing.js <base URL> <password> [chromium binary]
'use strict';

const { startChromium } = require('./chromium_pipe.js');

const [base, password, chromium = 'chromium'] = process.argv.slice(2);
const { send, run, openPage, submitSignIn, onEvent } = startChromium(chromium);

// Waits, within a generous bound, for the page to show one of its states
// whole: signed out, or signed in with the agents (or why there are none).
async function settled(page) {
  const expression = `(() => {
    const shown = (id) => !!document.getElementById(id) && !document.getElementById(id).hidden;
    if (shown('signed-out')) return true;
    return shown('signed-in') && (document.querySelectorAll('#agents li').length > 0 || shown('agents-note'));
  })()`;
  for (let i = 0; i < 600; i++) {
    if (await page.evaluate(expression)) return;
    await new Promise((resolve) => { setTimeout(resolve, 100); });
  }
  throw new Error(`the landing page never settled: ${await page.evaluate('document.body.innerText')}`);
}

const view = `(() => {
  const shown = (id) => !document.getElementById(id).hidden;
  return {
    signed_out: shown('signed-out'),
    signed_in: shown('signed-in'),
    sign_in_href: document.getElementById('sign-in').getAttribute('href'),
    who: document.getElementById('who').textContent,
    agents: [...document.querySelectorAll('#agents li')].map((li) => li.textContent),
    agents_note: shown('agents-note') ? document.getElementById('agents-note').textContent : null,
    links: [...document.querySelectorAll('#signed-in a')].map((a) => a.getAttribute('href')),
    text: document.body.innerText,
  };
})()`;

async function main() {
  const page = await openPage();
  const problems = [];
  await send('Runtime.enable', {}, page.sessionId);
  await send('Log.enable', {}, page.sessionId);
  onEvent('Runtime.exceptionThrown', page.sessionId, (p) => problems.push(p.exceptionDetails.text));
  onEvent('Log.entryAdded', page.sessionId, (p) => {
    // A signed-out page asks who is signed in and is told 401: expected. The
    // service's own sign-in page names no icon, so the browser asks for one.
    if (/status of 401/.test(p.entry.text) || /\/favicon\.ico$/.test(p.entry.url || '')) return;
    problems.push(`${p.entry.text} ${p.entry.url || ''}`.trim());
  });
  onEvent('Runtime.consoleAPICalled', page.sessionId, (p) => {
    if (p.type === 'error' || p.type === 'warning') problems.push(JSON.stringify(p.args));
  });

  await page.navigate(`${base}/`);
  await settled(page);
  const signedOut = await page.evaluate(view);

  const loaded = new Promise((resolve) => { onEvent('Page.loadEventFired', page.sessionId, resolve); });
  await page.evaluate("document.getElementById('sign-in').click(), true");
  await loaded;
  const loginTitle = await page.evaluate('document.title');
  await submitSignIn(page, password);
  const landed = await page.evaluate('location.pathname');
  await settled(page);
  const signedIn = await page.evaluate(view);

  await page.evaluate("document.getElementById('sign-out').click(), true");
  for (let i = 0; i < 600 && !(await page.evaluate(view)).signed_out; i++) {
    await new Promise((resolve) => { setTimeout(resolve, 100); });
  }
  const afterSignOut = await page.evaluate(view);
  const me = await page.evaluate("fetch('/api/auth/me').then((r) => r.status)");

  process.stdout.write(`${JSON.stringify({
    signed_out: signedOut, login_title: loginTitle, landed, signed_in: signedIn,
    after_sign_out: afterSignOut, me_after_sign_out: me, problems,
  })}\n`);
}

run(main);
