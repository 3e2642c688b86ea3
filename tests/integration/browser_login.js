// Drives headless Chromium over the DevTools protocol on a pipe (file
// descriptors 3 and 4; no network port, no WebSocket): loads the sign-in page,
// submits the password form, then asks the signed-in page for /api/auth/me.
// Prints one JSON line with what it saw. Node built-ins only.
//
//   node browser_login.js <base URL> <password> [chromium binary]
'use strict';

const { startChromium } = require('./chromium_pipe.js');

const [base, password, chromium = 'chromium'] = process.argv.slice(2);
const { send, run, openPage, submitSignIn } = startChromium(chromium);

async function main() {
  const page = await openPage({ network: true });
  const { evaluate } = page;
  await page.navigate(`${base}/login?next=%2F`);
  const title = await evaluate('document.title');
  const username = await evaluate("document.querySelector('input[name=username]').value");
  await submitSignIn(page, password);
  const landed = await evaluate('location.pathname');
  const me = await evaluate(
    "fetch('/api/auth/me').then(async (r) => ({ status: r.status, body: await r.text() }))",
  );
  const { cookies } = await send('Network.getCookies', { urls: [base] }, page.sessionId);
  process.stdout.write(`${JSON.stringify({
    title,
    username,
    landed,
    me,
    cookies: cookies.map((c) => ({ name: c.name, httpOnly: c.httpOnly, sameSite: c.sameSite })),
  })}\n`);
}

run(main);
