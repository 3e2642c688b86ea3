// Drives headless Chromium over the DevTools protocol on a pipe: signs in
// with the password form, then, from the signed-in page, opens Bot Chat for
// a profile as the Bot Chat page does and lists the sessions. Prints one
// JSON line with what the page saw. Node built-ins only.
//
//   node browser_bot_chat.js <base URL> <password> <profile> [chromium binary]
'use strict';

const { startChromium } = require('./chromium_pipe.js');

const [base, password, profile, chromium = 'chromium'] = process.argv.slice(2);
const { run, openSignedIn } = startChromium(chromium);

const PAGE_SCRIPT = `(async (profile) => {
  const me = await (await fetch('/api/auth/me')).json();
  const headers = { 'content-type': 'application/json', 'x-ombrel-csrf': me.csrf_token };
  const reply = async (r) => ({ status: r.status, body: await r.json() });
  const bots = await reply(await fetch('/api/bot-chat/bots'));
  const opened = await reply(await fetch('/api/bot-chat/open', {
    method: 'POST', headers, body: JSON.stringify({ gateway_id: 'local', profile_name: profile }) }));
  const sessions = await reply(await fetch('/api/sessions'));
  return { bots, opened, sessions };
})`;

async function main() {
  const page = await openSignedIn(base, password);
  const seen = await page.evaluate(`${PAGE_SCRIPT}(${JSON.stringify(profile)})`);
  process.stdout.write(`${JSON.stringify(seen)}\n`);
}

run(main);
