// Shared fixture of the page tests: serves the page's files from a loopback HTTP server, starts
// headless Chromium through playwright-core, and injects a fake shell bridge before the page's
// own scripts run. The fake records every invocation, answers from a script the test gives,
// keeps unanswered invocations pending until the test settles them, and fires back-end events.
import { before, after } from 'node:test';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');

const FILES = {
  '/index.html': [path.join(root, 'dist', 'index.html'), 'text/html; charset=utf-8'],
  '/app.js': [path.join(root, 'dist', 'app.js'), 'text/javascript; charset=utf-8'],
  '/qrcode.js': [path.join(root, 'node_modules', 'qrcode-generator', 'qrcode.js'), 'text/javascript; charset=utf-8'],
  '/brand-icon-dark.png': [path.join(root, 'dist', 'brand-icon-dark.png'), 'image/png'],
};

export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-quic',
];

export function startServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const key = url.pathname === '/' ? '/index.html' : url.pathname;
    const entry = FILES[key];
    if (!entry || !fs.existsSync(entry[0])) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': entry[1], 'cache-control': 'no-store' });
    res.end(fs.readFileSync(entry[0]));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, url: `http://127.0.0.1:${server.address().port}/index.html` }));
  });
}

// Chromium gathers loopback candidates only with these (the tests' network holds only loopback).
export const LOOPBACK_WEBRTC_FLAGS = ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'];

export async function launch(extraArgs = []) {
  return chromium.launch({
    executablePath: process.env.KELVORA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_FLAGS, ...extraArgs],
  });
}

// Runs in the page before its scripts. `script` maps a command name to its answer:
//   { value: v }    resolve with v;       { error: 'text' }  reject with the text;
//   { hold: true }  stay pending until the test settles it (also the answer of unscripted commands);
//   { list: [...] } answers in turn from the list (the last one repeats).
// take_frame answers from `frames`: 'timeout' (never settles), 'empty', or an array of JPEG bytes
// (as base64 text); once the list is used up every pull gets an empty reply.
function fakeBridge(config) {
  const script = config.script || {};
  const fake = {
    calls: [],
    pending: [],
    listeners: {},
    frames: (config.frames || []).slice(),
    turns: {},
    clipboard: null,
  };
  function answerOf(name) {
    const entry = script[name];
    if (!entry) return { hold: true };
    if (entry.list) {
      const i = Math.min(fake.turns[name] || 0, entry.list.length - 1);
      fake.turns[name] = (fake.turns[name] || 0) + 1;
      return entry.list[i];
    }
    return entry;
  }
  function bytesOf(b64) {
    const bin = atob(b64);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out.buffer;
  }
  function invoke(name, args) {
    const plain = args === undefined ? null : JSON.parse(JSON.stringify(args));
    fake.calls.push({ name, args: plain, at: performance.now() });
    return new Promise((resolve, reject) => {
      if (name === 'take_frame') {
        const next = fake.frames.length ? fake.frames.shift() : 'empty';
        if (next === 'timeout') return;
        resolve(next === 'empty' ? new ArrayBuffer(0) : bytesOf(next));
        return;
      }
      const a = answerOf(name);
      if (a.hold) fake.pending.push({ name, args: plain, raw: args, resolve, reject });
      else if ('error' in a) reject(a.error);
      else resolve(a.value === undefined ? null : a.value);
    });
  }
  fake.settle = (name, outcome) => {
    const i = fake.pending.findIndex((p) => p.name === name);
    if (i < 0) throw new Error('nothing pending for ' + name);
    const [p] = fake.pending.splice(i, 1);
    if ('error' in outcome) p.reject(outcome.error);
    else p.resolve(outcome.value === undefined ? null : outcome.value);
  };
  // Replaces the answer of `name` from now on.
  fake.answer = (name, entry) => {
    script[name] = entry;
    delete fake.turns[name];
  };
  // Delivers `message` to the channels that the pending invocation of `name` was given.
  fake.message = (name, message) => {
    const p = fake.pending.find((q) => q.name === name);
    if (!p) throw new Error('nothing pending for ' + name);
    for (const value of Object.values(p.raw || {})) {
      if (value instanceof Channel && typeof value.onmessage === 'function') value.onmessage(message);
    }
  };
  fake.emit = (event, payload) => {
    for (const handler of fake.listeners[event] || []) handler({ event, payload: payload ?? null });
  };
  fake.named = (name) => fake.calls.filter((c) => c.name === name);
  function listen(event, handler) {
    (fake.listeners[event] = fake.listeners[event] || []).push(handler);
    return Promise.resolve(() => {});
  }
  class Channel {
    constructor() {
      this.id = Math.floor(Math.random() * 1e9);
    }
    toJSON() {
      return '__CHANNEL__:' + this.id;
    }
  }
  // The shell's window interface: fullscreen on and off, its state, and the resized event. A
  // `failNext` text makes the next setFullscreen fail with it.
  let windowApi = null;
  if (config.fsWindow) {
    const win = { fullscreen: false, sets: [], failNext: null, resized: [] };
    fake.window = win;
    fake.resize = () => {
      for (const handler of win.resized) handler({ event: 'kelvora://resize', payload: null });
    };
    const handle = {
      label: 'main',
      setFullscreen(on) {
        win.sets.push(on);
        if (win.failNext) {
          const why = win.failNext;
          win.failNext = null;
          return Promise.reject(why);
        }
        win.fullscreen = Boolean(on);
        return Promise.resolve();
      },
      isFullscreen: () => Promise.resolve(win.fullscreen),
      onResized(handler) {
        win.resized.push(handler);
        return Promise.resolve(() => {});
      },
    };
    windowApi = { getCurrentWindow: () => handle };
  }
  if (config.noPeerConnection) {
    delete window.RTCPeerConnection;
    delete window.webkitRTCPeerConnection;
  }
  // The clipboard keeps what is written, or refuses every write (`refuseClipboard`).
  try {
    const writeText = (text) => {
      if (config.refuseClipboard) return Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
      fake.clipboard = text;
      return Promise.resolve();
    };
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } });
  } catch (e) {
    // keep the web view's own clipboard
  }
  window.__fake = fake;
  window.__KELVORA__ = { invoke, listen, core: { invoke, Channel }, event: { listen } };
  if (windowApi) window.__KELVORA__.window = windowApi;
}

// The shell's own update and process page scripts, run over the fake bridge as the shell runs
// them: each inside a closure of its own, after the core API.
const SHELL_SERVICE_SCRIPTS = ['updater.js', 'process.js'].map((name) =>
  `(() => {\n${fs.readFileSync(path.join(root, 'desktop', 'src', 'shell', 'page', name), 'utf8')}\n})();`);

export const ENGINE_LINUX = {
  product: 'Kelvora', version: '0.2.17', platform: 'linux', can_host: true,
  signal_url: 'ws://127.0.0.1:9/ws', log_path: '', build: '', session_active: false,
};

// Opens the page with the fake bridge and a paused fake clock. Options: script, frames,
// noPeerConnection, fsWindow (the shell's window interface), shellServices (the shell's updater
// and process page APIs over the fake bridge), refuseClipboard, clock (false to keep the real
// clock), context (options of the browser context), before (called with the page before it loads).
export async function openPage(browser, url, options = {}) {
  const context = await browser.newContext({ viewport: { width: 980, height: 680 }, ...(options.context || {}) });
  const page = await context.newPage();
  const logs = [];
  page.on('console', (m) => logs.push(m.text()));
  page.on('pageerror', (e) => logs.push('PAGEERROR ' + e.message));
  if (options.clock !== false) {
    await page.clock.install({ time: 1_000_000 });
    // Real time flows between the two calls; the pause lies far enough ahead, and no page runs yet.
    await page.clock.pauseAt(1_000_000 + 60_000);
  }
  const script = { viewer_log: { value: null }, net_stop: { value: null }, engine_status: { value: ENGINE_LINUX },
    auth_status: { value: { signed_in: false, email: '', enrolled: false, has_session: false, advertising: false } },
    ...(options.script || {}) };
  await page.addInitScript(fakeBridge, { script, frames: options.frames || [], noPeerConnection: !!options.noPeerConnection,
    fsWindow: !!options.fsWindow, refuseClipboard: !!options.refuseClipboard });
  if (options.shellServices) for (const content of SHELL_SERVICE_SCRIPTS) await page.addInitScript({ content });
  if (options.before) await options.before(page);
  await page.goto(url);
  await page.waitForFunction(() => document.readyState === 'complete');
  return { page, context, logs, close: () => context.close() };
}

// Lets promise callbacks run without moving the fake clock.
export async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  await page.evaluate(() => 0);
}

export const calls = (page, name) => page.evaluate((n) => window.__fake.named(n), name);
export const visible = (page, selector) => page.locator(selector).isVisible();
export const text = (page, selector) => page.locator(selector).textContent();
export const vlogLines = (page) =>
  page.evaluate(() => window.__fake.named('viewer_log').map((c) => c.args.line));

// JPEG pictures of given sizes, made by the browser itself, as base64 text.
export async function makeJpegs(browser, sizes) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const out = await page.evaluate(async (list) => {
    const result = [];
    for (const [w, h] of list) {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const g = c.getContext('2d');
      g.fillStyle = '#3070c0';
      g.fillRect(0, 0, w, h);
      g.fillStyle = '#f0a020';
      g.fillRect(w / 4, h / 4, w / 2, h / 2);
      const blob = await new Promise((r) => c.toBlob(r, 'image/jpeg', 0.8));
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let bin = '';
      for (const b of bytes) bin += String.fromCharCode(b);
      result.push(btoa(bin));
    }
    return result;
  }, sizes);
  await context.close();
  return out;
}

// A second Chromium peer in a context of its own (real clock) that plays the host: a data channel
// "rc" and a video track from a canvas that changes every 50 ms. `offer()` gives its offer with
// every candidate gathered; `answer(sdp)` applies the viewer's answer; `send(text)` writes on "rc";
// `received()` lists what arrived on "rc".
export async function openHostPeer(browser) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto('about:blank');
  await page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 180;
    document.body.append(canvas);
    const g = canvas.getContext('2d');
    let n = 0;
    setInterval(() => {
      n++;
      g.fillStyle = `hsl(${(n * 7) % 360} 60% 50%)`;
      g.fillRect(0, 0, 320, 180);
      g.fillStyle = '#fff';
      g.fillText(String(n), 10 + (n % 200), 90);
    }, 50);
    const pc = new RTCPeerConnection({ iceServers: [] });
    const dc = pc.createDataChannel('rc');
    const host = { pc, dc, received: [] };
    dc.onmessage = (m) => host.received.push(m.data);
    const stream = canvas.captureStream(20);
    pc.addTrack(stream.getVideoTracks()[0], stream);
    window.__host = host;
  });
  const offer = () =>
    page.evaluate(async () => {
      const { pc } = window.__host;
      await pc.setLocalDescription(await pc.createOffer());
      if (pc.iceGatheringState !== 'complete') {
        await new Promise((resolve) => pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve()));
      }
      return pc.localDescription.sdp;
    });
  return {
    page,
    offer,
    answer: (sdp) => page.evaluate((a) => window.__host.pc.setRemoteDescription({ type: 'answer', sdp: a }), sdp),
    send: (t) => page.evaluate((x) => window.__host.dc.readyState === 'open' && (window.__host.dc.send(x), true), t),
    received: () => page.evaluate(() => window.__host.received.slice()),
    dcState: () => page.evaluate(() => window.__host.dc.readyState),
    close: () => context.close(),
  };
}

// Polls `fn` (in node, on the real clock) until it gives a truthy value or `ms` pass. The time is
// the monotonic one: the wall clock of a loaded virtual machine can be stepped forward by many
// seconds at once, which would end the wait before it had begun.
export async function eventually(fn, ms = 30_000, what = 'the condition') {
  const end = performance.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The set-up every test file shares: the page server and one browser for the file (launched with
// `launchArgs`; `ready(browser)` runs once it is up), and pages opened on them. `withPage(options,
// fn)` opens a page, runs fn with it and closes it whatever happens.
export function pageSuite({ launchArgs = [], ready } = {}) {
  const suite = { browser: null, url: null, server: null };
  before(async () => {
    ({ server: suite.server, url: suite.url } = await startServer());
    suite.browser = await launch(launchArgs);
    if (ready) await ready(suite.browser);
  });
  after(async () => {
    await suite.browser?.close();
    suite.server?.close();
  });
  suite.open = (options) => openPage(suite.browser, suite.url, options);
  suite.withPage = async (options, fn) => {
    const opened = await suite.open(options);
    try {
      return await fn(opened.page, opened);
    } finally {
      await opened.close();
    }
  };
  return suite;
}

// An offer of a host peer with every candidate gathered, from a peer that is closed again.
export async function hostOffer(browser) {
  const host = await openHostPeer(browser);
  try {
    return await host.offer();
  } finally {
    await host.close();
  }
}
