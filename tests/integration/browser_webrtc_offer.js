// Drives headless Chromium over the DevTools protocol on a pipe to make the
// WebRTC offer a ChatGPT voice client sends: one audio transceiver and one
// data channel, through createOffer. Nothing is connected; no candidate is
// gathered. Prints one JSON line {"sdp": ...}. Node built-ins only.
//
//   node browser_webrtc_offer.js [chromium binary]
'use strict';

const { startChromium } = require('./chromium_pipe.js');

const [chromium = 'chromium'] = process.argv.slice(2);
const { run, openPage } = startChromium(chromium);

const PAGE_SCRIPT = `(async () => {
  const connection = new RTCPeerConnection({ iceServers: [] });
  connection.addTransceiver('audio', { direction: 'sendrecv' });
  connection.createDataChannel('oai-events');
  const offer = await connection.createOffer();
  connection.close();
  return { sdp: offer.sdp };
})()`;

async function main() {
  const { evaluate } = await openPage();
  const made = await evaluate(PAGE_SCRIPT);
  process.stdout.write(`${JSON.stringify(made)}\n`);
}

run(main);
