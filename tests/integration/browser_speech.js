// Drives headless Chromium over the DevTools protocol on a pipe: signs in
// with the password form, then, from the signed-in page, posts a text to
// /api/voice/tts and decodes the audio reply with decodeAudioData. Prints
// one JSON line with the reply's status, type and the decoded duration.
// Node built-ins only.
//
//   node browser_speech.js <base URL> <password> <request JSON> [chromium binary]
'use strict';

const { startChromium } = require('./chromium_pipe.js');

const [base, password, requestJson, chromium = 'chromium'] = process.argv.slice(2);
const { run, openSignedIn } = startChromium(chromium);

const PAGE_SCRIPT = `(async (request) => {
  const me = await (await fetch('/api/auth/me')).json();
  const reply = await fetch('/api/voice/tts', {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-ombrel-csrf': me.csrf_token },
    body: request,
  });
  const bytes = await reply.arrayBuffer();
  const out = { status: reply.status, content_type: reply.headers.get('content-type'),
    cache_control: reply.headers.get('cache-control'), size: bytes.byteLength };
  if (reply.status !== 200) {
    out.body = new TextDecoder().decode(bytes);
    return out;
  }
  const context = new OfflineAudioContext(1, 1, 44100);
  const audio = await context.decodeAudioData(bytes);
  out.duration = audio.duration;
  return out;
})`;

async function main() {
  const { evaluate } = await openSignedIn(base, password);
  const seen = await evaluate(`${PAGE_SCRIPT}(${JSON.stringify(requestJson)})`);
  process.stdout.write(`${JSON.stringify(seen)}\n`);
}

run(main);
