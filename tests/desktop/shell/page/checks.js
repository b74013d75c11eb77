// Drives the bridge from the page and hands what it saw to the test program ("report" on the
// first load, "reloaded" after the test program navigated the window to its own address).
'use strict';

const api = window.__KELVORA__;
const { invoke, listen } = api;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function outcome(promise) {
  try {
    const value = await promise;
    if (value instanceof ArrayBuffer) return { bytes: Array.from(new Uint8Array(value)) };
    return { ok: value === undefined ? 'undefined' : value };
  } catch (error) {
    return { error, errorType: typeof error };
  }
}

async function waitFor(condition, ms) {
  const end = performance.now() + ms;
  while (!condition() && performance.now() < end) await sleep(10);
}

async function firstLoad() {
  const r = {};
  r.api = {
    invoke: typeof invoke,
    listen: typeof listen,
    core: api.core.invoke === invoke,
    event: api.event.listen === listen,
    channelHidden: typeof QWebChannel === 'undefined',
  };
  r.echo = await outcome(invoke('echo', { text: 'hé ✓ 😀 "q"', n: 5, nested: { a: [1, null, true] } }));
  r.noArgs = await outcome(invoke('echo'));
  r.channels = await outcome(invoke('echo', { a: new api.core.Channel(), b: new api.Channel() }));
  r.nullReply = await outcome(invoke('null'));
  r.bytes300 = await outcome(invoke('bytes', { n: 300 }));
  r.bytes0 = await outcome(invoke('bytes', { n: 0 }));
  r.fail = await outcome(invoke('fail', { why: 'on purpose' }));
  r.nosuch = await outcome(invoke('nosuch'));
  r.otherCase = await outcome(invoke('Echo'));
  r.worker = await outcome(invoke('from_worker'));
  r.dropped = await outcome(invoke('drop'));

  const cases = await invoke('arg_cases');
  r.args = [];
  for (const args of cases) r.args.push(await outcome(invoke('typed', args)));
  r.argsBytes = await outcome(invoke('typed', new Uint8Array([1, 2, 3])));

  const seen = [], removed = [], bare = [];
  listen('tick', (e) => seen.push(e));
  const unlisten = listen('tick', (e) => removed.push(e));
  unlisten();
  listen('bare', (e) => bare.push(e));
  await invoke('emit_from_worker', { event: 'tick', payload: { n: 7 } });
  await invoke('emit_from_worker', { event: 'bare' });
  await waitFor(() => seen.length >= 1 && bare.length >= 1, 5000);
  await sleep(100);
  r.events = { seen, removed, bare };

  const injected = document.createElement('script');
  injected.textContent = 'window.injectedScriptRan = true;';
  document.head.appendChild(injected);
  let evalBlocked = false;
  try {
    eval('1');
  } catch (e) {
    evalBlocked = true;
  }
  r.csp = { inline: window.inlineScriptRan === true, injected: window.injectedScriptRan === true, evalBlocked };

  const many = await Promise.all(Array.from({ length: 50 }, (_, i) => invoke('echo', { i })));
  r.concurrent = many.every((value, i) => value.i === i);
  r.location = location.href;
  await invoke('report', r);
}

async function secondLoad(held) {
  await invoke('release');
  await invoke('reloaded', { held: await outcome(held) });
}

async function main() {
  const held = invoke('hold');  // answered by the test program only after the reload
  const visit = await invoke('visit');
  document.getElementById('out').textContent = 'visit ' + visit;
  if (visit === 1) await firstLoad();
  else await secondLoad(held);
}

main().catch((e) => invoke('report', { crashed: String(e) }));
