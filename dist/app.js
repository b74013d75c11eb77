// The page's script: one classic script, one global scope. It reaches the back end only through
// the shell's page API (commands by name, back-end events), finds elements by id, shows and hides
// them through the `hidden` attribute, and writes every outside text through textContent.
'use strict';

// ---------------------------------------------------------------------------------------------
// Shell, elements and shared state
// ---------------------------------------------------------------------------------------------

const shellApi = window.__KELVORA__ || {};
const { invoke, Channel } = shellApi.core || {};
const shellEvents = shellApi.event || null;

const CODE_LEN = 6;
const ALPHABET = 'ABCDEFGHJKMNPQRSTUVWXYZ23456789';
const $ = (id) => document.getElementById(id);

const statusPill = $('statusPill');
const statusText = $('statusText');
const home = $('home');
const stage = $('stage');
const canvas = $('screen-canvas');
const video = $('screen-video');
const ctx = canvas.getContext('2d');
const control = $('control');
const waitframe = $('waitframe');
const dockbar = $('dockbar');
const resSel = $('res');
const segHost = $('segHost');
const segViewer = $('segViewer');
const segDevices = $('segDevices');
const paneIntro = $('paneIntro');
const paneHost = $('paneHost');
const paneViewer = $('paneViewer');
const paneAuth = $('paneAuth');
const hostCells = $('hostCells');
const viewerCells = $('viewerCells');
const hostBeam = $('hostBeam');
const hostSub = $('hostSub');
const viewerSub = $('viewerSub');
const copyCode = $('copyCode');
const hostStop = $('hostStop');
const connectBtn = $('connectBtn');
const offerTA = $('offer');
const answerTA = $('answer');
const offerLabel = $('offerLabel');
const answerLabel = $('answerLabel');
const actBtn = $('act');
const sigHint = $('sigHint');
const statsEl = $('stats');
const elapsedEl = $('elapsed');

// Shared state of the page (read and written by several features).
let role = null;               // "host", "viewer" or null
let currentCode = null;        // the code the host pane shows
let inSession = false;         // a viewer session is on the stage
let signalUrl = 'wss://signal.kelvora.invalid/ws'; // replaced at boot by the back end's address
let jsPC = null;               // the page's own peer connection
let jsDC = null;               // the host's data channel as received
let jsWS = null;               // the page's own rendezvous WebSocket
let surface = canvas;          // the drawing element of the active path
let sessT0 = null;             // page-clock time at which the session entered the stage
let canvasPull = false;        // the canvas pull loop runs
let lastFrameMs = 0;           // page-clock time of the last presented frame
let linkState = 'live';        // "live", "reconnecting" or "lost"
let linkTimer = null;          // the link card's refresh timer
let redialing = false;         // a redial of the page's own device session runs
let hostHeartbeats = false;    // the host sends heartbeats
let lastHostMetaMs = 0;        // page-clock time of the last message from the host
let linkLogged = false;
let iceDumped = false;
let linkRelay = null;          // null, true or false: the link is relayed
let videoReceiver = null;
let jbTarget = 100;
let jbCleanWindows = 0;
let nsPrev = null;
let abrPrev = null;
let glassSamples = [];
let videoStallWins = 0;
let videoEverFlowed = false;
let nativeFs = false;          // the window is fullscreen

// Private to the shell and boot.
let viewerInputs = [];
let canHost = true;
let deviceNoun = 'computer';
let flowSeq = 0;               // bumps whenever a newer flow (or the home screen) takes over the display

// Calls a page function by name when this script defines it. Features that are not part of the
// page yet (the page's own peer connection, the account pane, fullscreen) are reached this way,
// so the page works without them and picks them up once they are there.
function callIfPresent(name, ...args) {
  const fn = globalThis[name];
  return typeof fn === 'function' ? fn(...args) : undefined;
}

function errText(e) {
  if (e && typeof e === 'object' && 'message' in e) return String(e.message);
  return String(e);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---------------------------------------------------------------------------------------------
// Shell: status, panes, surfaces, log, code cells, home screen
// ---------------------------------------------------------------------------------------------

function setStatus(text, state = 'idle') {
  statusText.textContent = text;
  statusPill.dataset.state = state;
}

function showPane(which) {
  paneIntro.hidden = which !== 'intro';
  paneHost.hidden = which !== 'host';
  paneViewer.hidden = which !== 'viewer';
  paneAuth.hidden = which !== 'auth';
  segHost.setAttribute('aria-selected', String(which === 'host'));
  segViewer.setAttribute('aria-selected', String(which === 'viewer'));
  segDevices.setAttribute('aria-selected', String(which === 'auth'));
}

function useSurface(el) {
  surface = el;
  video.hidden = el !== video;
  canvas.hidden = el !== canvas;
}

function teardownNative() {
  for (const obj of [jsDC, jsPC, jsWS]) {
    if (!obj) continue;
    try {
      obj.close();
    } catch (e) {
      // already closed or never opened
    }
  }
  jsDC = null;
  jsPC = null;
  jsWS = null;
  try {
    video.srcObject = null;
  } catch (e) {
    // nothing attached
  }
}

function vlog(line) {
  console.log('[viewer] ' + line);
  try {
    invoke('viewer_log', { line: String(line) }).catch(() => {});
  } catch (e) {
    // no bridge: the console line is all there is
  }
}

async function cancelPending() {
  if (role && !inSession) {
    try {
      await invoke('net_stop');
    } catch (e) {
      // the back end's stop never fails; a broken bridge is no reason to stay
    }
  }
}

function genCode() {
  const words = new Uint32Array(CODE_LEN);
  crypto.getRandomValues(words);
  let code = '';
  for (let i = 0; i < CODE_LEN; i++) code += ALPHABET[words[i] % ALPHABET.length];
  return code;
}

function paintHostCells(code) {
  const cells = [];
  for (const ch of code) {
    const cell = document.createElement('div');
    cell.className = 'cell';
    cell.textContent = ch;
    cells.push(cell);
  }
  hostCells.replaceChildren(...cells);
}

// A typed value reduced to the one character a cell holds: upper case, letters and digits only,
// the last one typed.
function sanitizeChar(value) {
  const kept = String(value).toUpperCase().replace(/[^A-Z0-9]/g, '');
  return kept.slice(-1);
}

function onCellInput(index) {
  const cell = viewerInputs[index];
  const ch = sanitizeChar(cell.value);
  cell.value = ch;
  cell.classList.toggle('filled', ch !== '');
  if (ch && index + 1 < CODE_LEN) viewerInputs[index + 1].focus();
}

function onCellKey(index, e) {
  const cell = viewerInputs[index];
  if (e.key === 'Enter') {
    e.preventDefault();
    connectViewer();
  } else if (e.key === 'Backspace') {
    if (cell.value === '' && index > 0) {
      e.preventDefault();
      const prev = viewerInputs[index - 1];
      prev.value = '';
      prev.classList.remove('filled');
      prev.focus();
    }
  } else if (e.key === 'ArrowLeft' && index > 0) {
    viewerInputs[index - 1].focus();
  } else if (e.key === 'ArrowRight' && index + 1 < CODE_LEN) {
    viewerInputs[index + 1].focus();
  }
}

function onCellPaste(index, e) {
  e.preventDefault();
  const text = (e.clipboardData && e.clipboardData.getData('text')) || '';
  const chars = text.toUpperCase().replace(/[^A-Z0-9]/g, '');
  let next = index;
  for (const ch of chars) {
    if (next >= CODE_LEN) break;
    viewerInputs[next].value = ch;
    viewerInputs[next].classList.add('filled');
    next++;
  }
  viewerInputs[Math.min(next, CODE_LEN - 1)].focus();
}

function buildViewerCells() {
  viewerInputs = [];
  for (let i = 0; i < CODE_LEN; i++) {
    const cell = document.createElement('input');
    cell.className = 'cell';
    cell.maxLength = 1;
    cell.autocomplete = 'off';
    cell.setAttribute('autocapitalize', 'characters');
    cell.spellcheck = false;
    cell.setAttribute('aria-label', `Code character ${i + 1}`);
    cell.addEventListener('focus', () => cell.select());
    cell.addEventListener('input', () => onCellInput(i));
    cell.addEventListener('keydown', (e) => onCellKey(i, e));
    cell.addEventListener('paste', (e) => onCellPaste(i, e));
    viewerInputs.push(cell);
  }
  viewerCells.replaceChildren(...viewerInputs);
}

function readViewerCode() {
  return viewerInputs.map((cell) => cell.value).join('');
}

async function resetToHome() {
  if (role || inSession) {
    try {
      await invoke('net_stop');
    } catch (e) {
      // ignored: going home always completes
    }
  }
  flowSeq++;
  role = null;
  currentCode = null;
  sessT0 = null;
  inSession = false;
  linkLogged = false;
  linkRelay = null;
  iceDumped = false;
  glassSamples = [];
  canvasPull = false;
  linkState = 'live';
  lastFrameMs = 0;
  videoReceiver = null;
  jbTarget = 100;
  jbCleanWindows = 0;
  if (linkTimer) clearInterval(linkTimer);
  linkTimer = null;
  $('linkState').hidden = true;
  video.classList.remove('stale');
  canvas.classList.remove('stale');
  videoStallWins = 0;
  videoEverFlowed = false;
  abrPrev = null;
  nsPrev = null;

  callIfPresent('stopNativeSupervisor');
  teardownNative();

  stage.hidden = true;
  home.hidden = false;
  dockbar.hidden = true;

  if (nativeFs) callIfPresent('setFs', false);
  callIfPresent('refreshFsUi');

  control.checked = false;
  resSel.value = '1080';
  $('secWrap').removeAttribute('data-link');
  $('secText').textContent = 'Encrypted';
  video.classList.remove('controllable');
  canvas.classList.remove('controllable');

  hostStop.hidden = true;
  copyCode.hidden = false;
  hostBeam.hidden = true;

  showPane('intro');
  setStatus('Ready', 'idle');
}

// ---------------------------------------------------------------------------------------------
// Connection flows through the back end
// ---------------------------------------------------------------------------------------------

function fmtErr(e) {
  const text = errText(e);
  return text === 'cancelled' ? 'Cancelled.' : text;
}

async function beHost() {
  const flow = ++flowSeq;
  role = 'host';
  showPane('host');
  currentCode = genCode();
  paintHostCells(currentCode);
  copyCode.hidden = false;
  hostStop.hidden = false;
  hostBeam.hidden = false;
  hostSub.classList.remove('err');
  hostSub.textContent = 'Waiting for the other machine to enter this code…';
  setStatus('Waiting for viewer', 'waiting');
  try {
    await invoke('host_start_signal', { code: currentCode });
  } catch (e) {
    if (flow !== flowSeq) return;
    hostBeam.hidden = true;
    hostSub.classList.add('err');
    hostSub.textContent = fmtErr(e);
    setStatus('Not connected', 'error');
    return;
  }
  if (flow !== flowSeq) return;
  hostBeam.hidden = true;
  hostSub.textContent = 'Connected — the viewer is watching your screen.';
  setStatus('Live · sharing', 'live');
}

function beViewer() {
  flowSeq++;
  role = 'viewer';
  showPane('viewer');
  buildViewerCells();
  viewerSub.classList.remove('err');
  viewerSub.textContent = '6-character code, letters and numbers.';
  setStatus('Ready to connect', 'idle');
  requestAnimationFrame(() => {
    if (viewerInputs[0]) viewerInputs[0].focus();
  });
}

// The page answers with its own peer connection when it has one and the web view offers
// RTCPeerConnection; otherwise the back end connects and decodes, and the page pulls pictures.
function pageViewerAvailable() {
  return typeof RTCPeerConnection === 'function' && typeof globalThis.connectViewerNative === 'function';
}

async function connectViewer() {
  const code = readViewerCode();
  if (code.length < CODE_LEN) {
    viewerSub.classList.add('err');
    viewerSub.textContent = "Enter all 6 characters of the host's code.";
    return;
  }
  const flow = ++flowSeq;
  viewerSub.classList.remove('err');
  viewerSub.textContent = 'Connecting…';
  setStatus('Connecting', 'waiting');
  connectBtn.disabled = true;
  try {
    if (pageViewerAvailable()) {
      vlog('path = native <video> (browser RTCPeerConnection)');
      await callIfPresent('connectViewerNative', code);
      if (flow !== flowSeq) return;
      enterSession(video);
      callIfPresent('pumpVideoFrames');
    } else {
      vlog('path = canvas fallback (the back end decodes; the page has no RTCPeerConnection)');
      await invoke('viewer_connect_signal', { code, frames: new Channel() });
      if (flow !== flowSeq) return;
      enterSession(canvas);
      startCanvasPull();
    }
  } catch (e) {
    if (flow !== flowSeq) return;
    teardownNative();
    viewerSub.classList.add('err');
    viewerSub.textContent = fmtErr(e);
    setStatus('Not connected', 'error');
  } finally {
    if (flow === flowSeq) connectBtn.disabled = false;
  }
}

function enterSession(el) {
  if (inSession) return;
  inSession = true;
  role = 'viewer';
  sessT0 = performance.now();
  useSurface(el || canvas);
  home.hidden = true;
  stage.hidden = false;
  waitframe.style.display = 'flex';
  dockbar.hidden = false;
  callIfPresent('refreshFsUi');
  setStatus('Live · viewing', 'live');
  surface.focus();
}

async function stop() {
  try {
    await invoke('net_stop');
  } catch (e) {
    // ignored
  }
  await resetToHome();
  callIfPresent('refreshDevices');
}

async function beHostManual() {
  role = 'host';
  offerLabel.textContent = '1 · Send this offer to the viewer';
  answerLabel.textContent = "2 · Paste the viewer's answer here";
  actBtn.textContent = 'Finish connect';
  sigHint.textContent = 'Generating offer…';
  try {
    const offer = await invoke('host_start');
    offerTA.value = String(offer ?? '');
    sigHint.textContent = 'Offer ready — copy it to the viewer.';
    setStatus('Waiting for viewer', 'waiting');
  } catch (e) {
    sigHint.textContent = fmtErr(e);
    setStatus('Not connected', 'error');
  }
}

function beViewerManual() {
  role = 'viewer';
  offerLabel.textContent = "1 · Paste the host's offer here";
  answerLabel.textContent = '2 · Send this answer back to the host';
  actBtn.textContent = 'Make answer';
  sigHint.textContent = "Paste the host's offer, then Make answer.";
}

async function act() {
  if (role === 'host') {
    try {
      await invoke('host_finish', { answer: answerTA.value.trim() });
      sigHint.textContent = 'Connected.';
      setStatus('Live · sharing', 'live');
    } catch (e) {
      sigHint.textContent = fmtErr(e);
    }
  } else if (role === 'viewer') {
    try {
      const answer = await invoke('viewer_connect', { offer: offerTA.value.trim(), frames: new Channel() });
      answerTA.value = String(answer ?? '');
      startCanvasPull();
      sigHint.textContent = 'Answer ready — copy it back to the host.';
    } catch (e) {
      sigHint.textContent = fmtErr(e);
      setStatus('Not connected', 'error');
    }
  }
}

function copyOut() {
  const box = role === 'host' ? offerTA : answerTA;
  box.select();
  try {
    navigator.clipboard.writeText(box.value).catch(() => {});
  } catch (e) {
    // no clipboard in this web view
  }
}

// ---------------------------------------------------------------------------------------------
// Canvas viewer: pulling pictures, the statistics tick and the link-state overlay
// ---------------------------------------------------------------------------------------------

let jsDraws = 0;
let ipcTimeouts = 0;
let consecTimeouts = 0;
let frameTimes = [];
let statTick = 0;
let linkStateDetail = null;
let linkSince = 0;
let pullLoopId = 0;            // the running loop's number; an older loop still in its pull ends

function startCanvasPull() {
  if (canvasPull) return;
  canvasPull = true;
  pumpCanvasFrames();
}

function rejectAfter(ms, message) {
  let timer = null;
  const promise = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms);
  });
  return { promise, cancel: () => clearTimeout(timer) };
}

function invokeWithTimeout(command, ms) {
  const timeout = rejectAfter(ms, 'ipc-timeout');
  const call = invoke(command);
  call.catch(() => {}); // an abandoned call may still fail later
  return Promise.race([call, timeout.promise]).finally(timeout.cancel);
}

function replyBytes(reply) {
  if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
  if (ArrayBuffer.isView(reply)) return new Uint8Array(reply.buffer, reply.byteOffset, reply.byteLength);
  if (Array.isArray(reply)) return Uint8Array.from(reply);
  return null;
}

async function pumpCanvasFrames() {
  const loop = ++pullLoopId;
  let rateSince = performance.now();
  while (canvasPull && loop === pullLoopId) {
    let reply = null;
    try {
      reply = await invokeWithTimeout('take_frame', 1000);
      consecTimeouts = 0;
    } catch (e) {
      if (errText(e).includes('ipc-timeout')) {
        ipcTimeouts++;
        consecTimeouts++;
        if (ipcTimeouts === 1 || ipcTimeouts % 30 === 0) {
          vlog(`take_frame ipc timeout #${ipcTimeouts} — pull loop kept alive`);
        }
        if (consecTimeouts >= 5) {
          vlog('ipc channel wedged (5 consecutive timeouts) — self-reloading UI');
          location.reload();
          return;
        }
      }
      reply = null;
    }
    if (!canvasPull || loop !== pullLoopId) return;
    const bytes = replyBytes(reply);
    if (bytes && bytes.byteLength > 0) {
      try {
        await drawFrameBytes(bytes);
      } catch (e) {
        vlog(`draw failed: ${errText(e)}`);
      }
    } else {
      await sleep(3);
    }
    const now = performance.now();
    if (now - rateSince >= 30000) {
      vlog(`js draws/30s=${jsDraws}`);
      jsDraws = 0;
      rateSince = now;
    }
  }
}

async function drawFrameBytes(bytes) {
  if (!inSession) enterSession(canvas);
  const copy = new Uint8Array(bytes); // taken before any wait: the reply's buffer may go away
  const blob = new Blob([copy], { type: 'image/jpeg' });
  const decoding = createImageBitmap(blob);
  const timeout = rejectAfter(2000, 'decode-timeout');
  let bitmap;
  try {
    bitmap = await Promise.race([decoding, timeout.promise]);
  } catch (e) {
    decoding.then((late) => late.close(), () => {});
    vlog(`frame decode failed — skipped, pipeline kept alive (${errText(e)})`);
    return;
  } finally {
    timeout.cancel();
  }
  try {
    if (bitmap.width !== canvas.width || bitmap.height !== canvas.height) {
      canvas.width = bitmap.width;
      canvas.height = bitmap.height;
    }
    ctx.drawImage(bitmap, 0, 0);
    waitframe.style.display = 'none';
    jsDraws++;
    markFrame();
  } finally {
    bitmap.close();
  }
}

function markFrame() {
  const now = performance.now();
  frameTimes.push(now);
  lastFrameMs = now;
}

function fmtElapsed(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n) => String(n).padStart(2, '0');
  if (h > 0) return `${h}:${two(m)}:${two(s)}`;
  return `${Math.floor(total / 60)}:${two(s)}`;
}

function updateStats() {
  const now = performance.now();
  elapsedEl.textContent = inSession && sessT0 != null ? fmtElapsed(now - sessT0) : '0:00';

  if (inSession) {
    const t = statTick++;
    if (t % 6 === 0) callIfPresent('updateLinkType');
    if (t % 10 === 0) callIfPresent('logNetStats');
    if (t % 4 === 1) callIfPresent('sendAbrStats');
    if (jsPC && sessT0 != null && now - sessT0 > 8000) callIfPresent('dumpIcePairs');
  }

  frameTimes = frameTimes.filter((stamp) => now - stamp <= 1000);
  if (!inSession || frameTimes.length < 2) {
    statsEl.textContent = '— fps';
    return;
  }
  let maxGap = 0;
  for (let i = 1; i < frameTimes.length; i++) maxGap = Math.max(maxGap, frameTimes[i] - frameTimes[i - 1]);
  const n = frameTimes.length;
  const mean = (frameTimes[n - 1] - frameTimes[0]) / (n - 1);
  statsEl.textContent = `${n} fps · ${Math.round(mean)}ms · max ${Math.round(maxGap)}ms`;
}

function showLinkState(state, detail) {
  if (!inSession) return;
  linkStateDetail = detail == null ? null : String(detail);
  if (state !== linkState) {
    linkState = state;
    linkSince = performance.now();
    vlog(`link state -> ${state}`);
  }
  const card = $('linkState');
  card.hidden = false;
  card.classList.toggle('lost', state === 'lost');
  waitframe.style.display = 'none';
  $('linkStateClose').hidden = state !== 'lost';
  surface.classList.add('stale');
  setStatus(state === 'lost' ? 'Connection lost' : 'Reconnecting', 'error');
  renderLinkState();
  if (!linkTimer) linkTimer = setInterval(renderLinkState, 1000);
}

function renderLinkState() {
  if (linkState === 'live') return;
  const now = performance.now();
  const secs = Math.max(0, Math.round((now - linkSince) / 1000));
  const frameAge = lastFrameMs ? Math.round((now - lastFrameMs) / 1000) : null;
  const title = $('linkStateTitle');
  const sub = $('linkStateSub');
  if (linkState === 'reconnecting') {
    title.textContent = 'Reconnecting…';
    const gap = secs < 2 ? 'just now' : `${secs}s ago`;
    sub.textContent = `The connection dropped ${gap}. The picture below is frozen, not live.`;
  } else {
    title.textContent = 'Connection lost';
    const gap = frameAge != null ? ` — last screen update ${frameAge}s ago` : '';
    sub.textContent = linkStateDetail || `Couldn't reach the other computer${gap}.`;
  }
}

function hideLinkState() {
  if (redialing) return;
  if (linkState === 'live') return;
  vlog('link state -> live');
  linkState = 'live';
  $('linkState').hidden = true;
  surface.classList.remove('stale');
  if (linkTimer) clearInterval(linkTimer);
  linkTimer = null;
  setStatus('Live · viewing', 'live');
}

function listenToBackend(name, handler) {
  if (!shellEvents || typeof shellEvents.listen !== 'function') return;
  try {
    const listening = shellEvents.listen(name, handler);
    if (listening && typeof listening.catch === 'function') listening.catch(() => {});
  } catch (e) {
    vlog(`cannot listen to ${name}: ${errText(e)}`);
  }
}

// ---------------------------------------------------------------------------------------------
// Boot
// ---------------------------------------------------------------------------------------------

// The video path's first data hides the first-frame spinner; the lost card's button ends the session.
video.addEventListener('loadeddata', () => {
  waitframe.style.display = 'none';
});
$('linkStateClose').addEventListener('click', () => {
  hideLinkState();
  stop();
});
$('elapsedWrap').addEventListener('click', () => {
  const show = $('statsWrap').hidden;
  $('statsWrap').hidden = !show;
  $('statsSep').hidden = !show;
});
setInterval(updateStats, 500);

// Home screen.
segHost.addEventListener('click', async () => {
  if (segHost.disabled) return;
  await cancelPending();
  beHost();
});
segViewer.addEventListener('click', async () => {
  await cancelPending();
  beViewer();
});
segDevices.addEventListener('click', async () => {
  await cancelPending();
  flowSeq++;
  role = null;
  setStatus('Ready', 'idle');
  showPane('auth');
  callIfPresent('refreshAuth');
});
connectBtn.addEventListener('click', () => connectViewer());
hostStop.addEventListener('click', () => stop());
$('stop').addEventListener('click', () => stop());

const copyCodeContent = Array.from(copyCode.childNodes);
let copyCodeTimer = null;
copyCode.addEventListener('click', () => {
  if (!currentCode) return;
  try {
    navigator.clipboard.writeText(currentCode).catch(() => {});
  } catch (e) {
    // no clipboard in this web view
  }
  copyCode.textContent = 'Copied ✓';
  clearTimeout(copyCodeTimer);
  copyCodeTimer = setTimeout(() => {
    copyCode.replaceChildren(...copyCodeContent);
    copyCodeTimer = null;
  }, 1400);
});

$('beHostManual').addEventListener('click', () => beHostManual());
$('beViewerManual').addEventListener('click', () => beViewerManual());
actBtn.addEventListener('click', () => act());
$('copyOut').addEventListener('click', () => copyOut());

// Events of the back end's viewer supervisor (canvas path).
listenToBackend('link-lost', () => showLinkState('reconnecting'));
listenToBackend('link-restored', () => hideLinkState());
listenToBackend('reconnect-needs-auth', () => {
  showLinkState('lost');
  setStatus('Reconnect needs a fresh 2FA code — reconnect from My devices', 'error');
});
listenToBackend('reconnect-gave-up', () => {
  showLinkState('lost');
  setStatus('Connection lost — the other computer is unreachable', 'error');
});

buildViewerCells();
showPane('intro');

function applyEngineStatus(st) {
  if (!st || typeof st !== 'object') return;
  let text = `v${st.version} · ${st.platform}`;
  if (st.build) text += ` · ${st.build}`;
  $('build').textContent = text;
  if (typeof st.signal_url === 'string' && st.signal_url !== '') signalUrl = st.signal_url;
  deviceNoun = st.platform === 'macos' ? 'Mac' : st.platform === 'windows' ? 'PC' : 'computer';
  $('introLead').textContent = `Pick how you want to connect this ${deviceNoun}.`;
  $('availLabel').textContent = `Make this ${deviceNoun} available`;
  canHost = Boolean(st.can_host);
  if (!canHost) {
    segHost.disabled = true;
    segHost.title = "Hosting isn't supported on this platform yet";
    segHost.style.opacity = '0.4';
    segHost.style.cursor = 'default';
    $('beHostManual').disabled = true;
    beViewer();
  }
  if (st.session_active === true) {
    vlog('boot: engine session still live — resuming session view');
    setStatus('Reconnected to live session', 'live');
    startCanvasPull();
  }
}

function pollRestoredAuth() {
  const gaps = [800, 2000, 4000, 8000];
  const ask = async () => {
    let st = null;
    try {
      st = await invoke('auth_status');
    } catch (e) {
      st = null; // not yet
    }
    if (st && (st.has_session || st.signed_in)) {
      callIfPresent('renderAuth', st);
      return;
    }
    if (gaps.length) setTimeout(ask, gaps.shift());
  };
  setTimeout(ask, gaps.shift());
}

try {
  invoke('engine_status').then(applyEngineStatus, () => {});
} catch (e) {
  // no bridge: the page keeps its built-in values
}
callIfPresent('refreshAuth');
pollRestoredAuth();
