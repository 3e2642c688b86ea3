// Drives headless Chromium over the DevTools protocol on a pipe (file
// descriptors 3 and 4; no network port, no WebSocket): signs in with the
// password form, then, from the signed-in page, sends one chat message and
// follows its finished run with EventSource, then sends one the agent holds
// open and follows that run while it works. Prints one JSON line with what
// the page saw. Node built-ins only.
//
//   node browser_run_events.js <base URL> <password> <held message> [chromium binary]
'use strict';


const { startChromium } = require('./chromium_pipe.js');

const [base, password, heldMessage, chromium = 'chromium'] = process.argv.slice(2);
const { run, openSignedIn } = startChromium(chromium);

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
  const { evaluate } = await openSignedIn(base, password);
  const landed = await evaluate('location.pathname');
  const seen = await evaluate(`${PAGE_SCRIPT}(${JSON.stringify(heldMessage)})`);
  process.stdout.write(`${JSON.stringify({ landed, ...seen })}\n`);
}

run(main);
