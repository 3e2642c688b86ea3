// Drives headless Chromium over the DevTools protocol on a pipe (file
// descriptors 3 and 4; no network port, no WebSocket): signs in with the
// password form, then, from the signed-in page, edits one skill file as the
// Skills page does: reads it, saves it back unchanged, then saves it with the
// masked line taken out. Prints one JSON line with what the page saw. Node
// built-ins only.
//
//   node browser_skill_edit.js <base URL> <password> <skill> <file> [chromium binary]
'use strict';

const { startChromium } = require('./chromium_pipe.js');

const [base, password, skill, file, chromium = 'chromium'] = process.argv.slice(2);
const { run, openSignedIn } = startChromium(chromium);

const PAGE_SCRIPT = `(async (skill, file) => {
  const me = await (await fetch('/api/auth/me')).json();
  const headers = { 'content-type': 'application/json', 'x-ombrel-csrf': me.csrf_token };
  const url = '/api/skills/' + encodeURIComponent(skill) + '/files/' + file;
  const reply = async (r) => ({ status: r.status, body: await r.json() });
  const listed = await reply(await fetch('/api/skills'));
  const read = await reply(await fetch(url));
  const content = read.body.content;
  const unchanged = await reply(await fetch(url, { method: 'PUT', headers, body: JSON.stringify({ content }) }));
  const edited = content.split('\\n').filter((line) => !line.includes('[REDACTED]')).join('\\n');
  const saved = await reply(await fetch(url, { method: 'PUT', headers, body: JSON.stringify({ content: edited }) }));
  return { listed, read, unchanged, edited, saved };
})`;

async function main() {
  const page = await openSignedIn(base, password);
  const seen = await page.evaluate(`${PAGE_SCRIPT}(${JSON.stringify(skill)}, ${JSON.stringify(file)})`);
  seen.landed = await page.evaluate('location.pathname');
  process.stdout.write(`${JSON.stringify(seen)}\n`);
}

run(main);
