// Drives headless Chromium over the DevTools protocol on a pipe: from a page
// of the test server, draws on canvases and posts their toDataURL JPEGs to a
// voice call's screen route (two live frames, a still photo, then the end of
// sharing), and reads the call's events back. Prints one JSON line with every
// reply status and the events. Node built-ins only.
//
//   node browser_screen_frames.js <base URL> <call id> [chromium binary]
'use strict';

const { startChromium } = require('../integration/chromium_pipe.js');

const [base, callId, chromium = 'chromium'] = process.argv.slice(2);
const { run, openPage } = startChromium(chromium);

const PAGE_SCRIPT = `(async (callId) => {
  const route = '/api/collection/voice/sessions/' + callId;
  const frameOf = (width, height, hue) => {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const g = canvas.getContext('2d');
    const gradient = g.createLinearGradient(0, 0, width, height);
    gradient.addColorStop(0, 'hsl(' + hue + ', 80%, 40%)');
    gradient.addColorStop(1, 'white');
    g.fillStyle = gradient;
    g.fillRect(0, 0, width, height);
    g.fillStyle = 'black';
    g.font = '24px sans-serif';
    g.fillText('frame ' + hue, 10, 40);
    return { data_url: canvas.toDataURL('image/jpeg', 0.8), width, height };
  };
  const post = async (update) => {
    const reply = await fetch(route + '/screen', {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(update),
    });
    return reply.status;
  };
  const live = (sequence, hue) => ({ sequence, frame: { ...frameOf(640, 360, hue), age_ms: 40, source: 'screen' } });
  const statuses = [];
  statuses.push(await post(live(1, 10)));
  statuses.push(await post(live(2, 200)));
  statuses.push(await post({ sequence: 3, still: true, frame: { ...frameOf(300, 400, 90), age_ms: 0, source: 'photo' } }));
  // A frame whose stated size is not the image's.
  const wrong = live(4, 30);
  wrong.frame.width = 360;
  wrong.frame.height = 640;
  statuses.push(await post(wrong));
  statuses.push(await post({ sequence: 4, frame: null }));
  const events = await (await fetch(route + '/events?after=0')).json();
  return { statuses, events: events.events.map((entry) => entry.event) };
})`;

async function main() {
  const page = await openPage();
  await page.navigate(`${base}/screen-check`);
  const seen = await page.evaluate(`${PAGE_SCRIPT}(${JSON.stringify(callId)})`);
  process.stdout.write(`${JSON.stringify(seen)}\n`);
}

run(main);
