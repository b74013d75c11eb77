// Drives the bridge from the page and hands what it saw to the test program ("report" on the
// first load, "reloaded" after the test program navigated the window to its own address).
'use strict';

const api = window.__KELVORA__;
const { invoke, Channel } = api.core;
const { listen } = api.event;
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
  const current = api.window.getCurrentWindow();
  r.api = {
    invoke: typeof invoke,
    Channel: typeof Channel,
    listen: typeof listen,
    windowLabel: current.label,
    updater: typeof api.updater.check,
    process: typeof api.process.relaunch,
    autostart: typeof api.autostart.enable,
    namespaces: Object.keys(api).sort(),
    channelHidden: typeof QWebChannel === 'undefined',
  };
  r.echo = await outcome(invoke('echo', { text: 'hé ✓ 😀 "q"', n: 5, nested: { a: [1, null, true] } }));
  r.noArgs = await outcome(invoke('echo'));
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
  await listen('tick', (e) => seen.push({ event: e.event, payload: e.payload }));
  const unlisten = await listen('tick', (e) => removed.push(e));
  unlisten();
  await listen('bare', (e) => bare.push({ event: e.event, payload: e.payload }));
  await invoke('emit_from_worker', { event: 'tick', payload: { n: 7 } });
  await invoke('emit_from_worker', { event: 'bare' });
  await invoke('emit_from_worker', { event: 'unheard', payload: 1 });
  await waitFor(() => seen.length >= 1 && bare.length >= 1, 5000);
  await sleep(100);
  r.events = { seen, removed, bare };

  // A channel hears every message of its command before the command's reply.
  const messages = [];
  const channel = new Channel();
  channel.onmessage = (m) => messages.push(m);
  const channelReply = await invoke('channel_count', { onEvent: channel, n: 5 });
  r.channel = { messages, reply: channelReply };

  // The shell's own commands, as the page's grants admit or refuse them.
  r.shell = {
    autostart: await outcome(api.autostart.enable()),
    setTitle: await outcome(invoke('plugin:window|set_title', { label: 'main', value: 'x' })),
    trayTitle: await outcome(invoke('plugin:tray|set_title', { rid: 1, title: 'x' })),
    exit: await outcome(invoke('plugin:process|exit', { code: 3 })),
    fullscreenBefore: await outcome(current.isFullscreen()),
    setFullscreen: await outcome(current.setFullscreen(true)),
    fullscreenAfter: await outcome(current.isFullscreen()),
    windowed: await outcome(current.setFullscreen(false)),
    fullscreenLast: await outcome(current.isFullscreen()),
    resizedListen: await outcome(current.onResized(() => {}).then((f) => typeof f)),
    listenBadArgs: await outcome(invoke('plugin:event|listen', { event: 'x' })),
    updaterNotFound: await outcome(invoke('plugin:updater|download_and_install', { rid: 999, onEvent: new Channel() })),
  };

  // The view stays on the application's pages.
  window.stayedHere = true;
  location.href = 'file:///etc/hostname';
  await sleep(300);
  location.href = 'https://127.0.0.1:9/elsewhere';
  await sleep(300);
  const popup = window.open('https://127.0.0.1:9/');
  await sleep(300);
  r.navigation = {
    stayed: window.stayedHere === true,
    href: location.href,
    popup: popup === null ? 'none' : popup.closed ? 'closed' : 'open',
  };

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
