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
const controlWrap = $('controlWrap');
const viewOnlyNote = $('viewOnlyNote');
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
const hostLead = $('hostLead');
const hostViewOnly = $('hostViewOnly');
const sigViewOnly = $('sigViewOnly');
const introNote = $('introNote');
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
let hostLive = null;           // "code" or "manual": this machine shares its screen with a viewer
let deviceHosted = false;      // an own-device connect to this machine was accepted and has not ended
let viewOnly = false;          // the host of the viewer's session does not play the viewer's input
let signalUrl = 'wss://rendezvous.kelvora.example/ws'; // the build's default; replaced at boot by the back end's address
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
let pcAnsweredMs = 0;          // page-clock time at which the page's connection had both descriptions
let pcConnected = false;       // the page's connection has been "connected" at least once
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
let nativeSeq = 0;             // bumps with every connect attempt of the page's own peer connection and every teardown
let sessionSeq = 0;            // bumps whenever a session enters the stage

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
  introNote.hidden = true;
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
  nativeSeq++; // an attempt still in flight finds itself stale at its next step
  cancelNativeAttempt();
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

// Leaving a pane while a connect waits cancels it: the back end's rendezvous through net_stop,
// the page's own by closing its socket and peer connection.
async function cancelPending() {
  if (role && !inSession) {
    hostLive = null;
    hideHostViewOnly();
    teardownNative();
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
  hostLive = null;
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

  stopNativeSupervisor();
  teardownNative();
  resetInputState();

  stage.hidden = true;
  home.hidden = false;
  dockbar.hidden = true;

  if (nativeFs) setFs(false);
  refreshFsUi();

  control.checked = false;
  setViewOnly(false);
  hideHostViewOnly();
  resSel.value = '1080';
  $('secWrap').removeAttribute('data-link');
  $('secText').textContent = 'Encrypted';
  markControllable(); // Control is unticked by now: neither surface stays marked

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
  hideHostViewOnly();
  currentCode = genCode();
  paintHostCells(currentCode);
  restoreCopyCode();
  hostLead.hidden = false;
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
    hostStartFailed(e);
    return;
  }
  if (flow !== flowSeq) return;
  // The view-only line may already be up: the back end can say so before this reply.
  hostLive = 'code';
  hostBeam.hidden = true;
  hostSub.textContent = 'Connected — the viewer is watching your screen.';
  setStatus('Live · sharing', 'live');
}

// Nothing is hosted after a failed start (refused, failed, withdrawn or any other error): the
// code was never given to a viewer and is dead, so the pane keeps none of it, only the reason.
// "Share my screen" starts afresh with a new code.
function hostStartFailed(e) {
  role = null;
  currentCode = null;
  clearHostPane();
  hostSub.classList.add('err');
  hostSub.textContent = fmtErr(e);
  setStatus('Not connected', 'error');
}

// Takes down everything of a code in the host pane: the cells, the lead that asks to give it,
// Copy, the beam and the Disconnect of its session.
function clearHostPane() {
  hostCells.replaceChildren();
  hostLead.hidden = true;
  hostBeam.hidden = true;
  copyCode.hidden = true;
  hostStop.hidden = true;
  hideHostViewOnly();
}

// The session this machine hosts closed without the user's own stop: its viewer disconnected,
// closed its window or lost the link (the back end's "control-ended"). A code is given to one
// viewer only, so the pane does not host it again: it says that the viewer has left and offers
// a new share. Nothing happens when no hosted session is live (the own-device path has the banner).
function viewerLeft() {
  const how = hostLive;
  if (!how) return;
  hostLive = null;
  hideHostViewOnly();
  if (how === 'code') {
    flowSeq++;
    role = null;
    currentCode = null;
    clearHostPane(); // there is no code to give any more
    hostSub.classList.remove('err');
    hostSub.textContent = 'The viewer has left. Choose “Share my screen” for a new code.';
  } else {
    sigHint.textContent = 'The viewer has left.';
  }
  setStatus('Viewer left', 'idle');
}

// Where the view-only line of the session this page hosts goes: the code pane or the manual
// flow's hint; null when the page hosts nothing by code or by hand.
function hostedFlow() {
  if (role !== 'host') return null;
  if (hostLive === 'manual') return 'manual';
  return currentCode ? 'code' : null;
}

function hideHostViewOnly() {
  hostViewOnly.hidden = true;
  sigViewOnly.hidden = true;
}

// The back end's "control-not-allowed": the desktop gave the picture of the session this machine
// hosts but not its input. The code flow hears it around the reply of its start (before or after),
// the manual flow after its offer, an own-device session instead of "being-controlled".
function controlNotAllowed() {
  const flow = hostedFlow();
  if (flow === 'code') hostViewOnly.hidden = false;
  else if (flow === 'manual') sigViewOnly.hidden = false;
  else if (deviceHosted) showControlBanner(null, 'View only: control of this computer was not allowed.');
}

// The back end's "sharing-stopped": the desktop ended the screen sharing, and the back end the
// session with it, as the user's own stop would. The page goes where that stop leaves it and says
// why there. A hosted session counts as live once its start replied, or once the back end spoke
// of its control (which it may do just before the reply).
async function sharingStopped() {
  const live = hostLive !== null || !hostViewOnly.hidden || !sigViewOnly.hidden || deviceHosted;
  if (!live) return;
  endDeviceHosting();
  await resetToHome();
  introNote.hidden = false;
}

function beViewer() {
  flowSeq++;
  role = 'viewer';
  showPane('viewer');
  buildViewerCells();
  connectBtn.disabled = false; // a connect left behind by a pane switch no longer holds the button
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
  return typeof RTCPeerConnection === 'function';
}

async function connectViewer() {
  const code = readViewerCode();
  if (code.length < CODE_LEN) {
    viewerSub.classList.add('err');
    viewerSub.textContent = "Enter all 6 characters of the host's code.";
    return;
  }
  const flow = ++flowSeq;
  setViewOnly(false); // a new session: its host's hello says what it allows
  viewerSub.classList.remove('err');
  viewerSub.textContent = 'Connecting…';
  setStatus('Connecting', 'waiting');
  connectBtn.disabled = true;
  try {
    if (pageViewerAvailable()) {
      vlog('path = native <video> (browser RTCPeerConnection)');
      await connectViewerNative(code);
      if (flow !== flowSeq) return;
      enterSession(video);
      pumpVideoFrames();
      startNativeSupervisor(false);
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
  sessionSeq++;
  role = 'viewer';
  hostLive = null; // from here on the status speaks for the viewer's session
  sessT0 = performance.now();
  useSurface(el || canvas);
  home.hidden = true;
  stage.hidden = false;
  waitframe.style.display = 'flex';
  dockbar.hidden = false;
  refreshFsUi();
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
  refreshDevices();
}

async function beHostManual() {
  role = 'host';
  hideHostViewOnly();
  introNote.hidden = true;
  offerLabel.textContent = '1 · Send this offer to the viewer';
  answerLabel.textContent = "2 · Paste the viewer's answer here";
  actBtn.textContent = 'Finish connect';
  sigHint.textContent = 'Generating offer…';
  try {
    const offer = await invoke('host_start');
    hostLive = 'manual';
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
  introNote.hidden = true;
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
    setViewOnly(false); // a new session: its host's hello says what it allows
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
    if (t % 6 === 0) updateLinkType();
    if (t % 10 === 0) logNetStats();
    if (t % 4 === 1) sendAbrStats();
    if (jsPC && sessT0 != null && now - sessT0 > 8000) dumpIcePairs();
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
// Native viewer: the page's own rendezvous and peer connection
// ---------------------------------------------------------------------------------------------

const SIGNAL_WAIT_MS = 180000;
const GATHER_CAP_MS = 5000;

// Settles as `promise` does, or rejects with `message` once `ms` have passed.
function withTimeout(promise, ms, message) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(message)), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

// The attempt in flight waits on this as well as on its own steps: a teardown or a newer attempt
// rejects it with "cancelled", since a closed peer connection never settles what it was doing.
let nativeCancelled = null;
let cancelNativeAttempt = () => {};

function newNativeAttempt() {
  cancelNativeAttempt();
  nativeCancelled = new Promise((_, reject) => {
    cancelNativeAttempt = () => reject(new Error('cancelled'));
  });
  nativeCancelled.catch(() => {});
  return ++nativeSeq;
}

// Waits for `promise` unless the attempt is cancelled first.
function attemptStep(promise) {
  return Promise.race([promise, nativeCancelled]);
}

// Resolves when ICE gathering is complete or after the cap, whichever comes first; never rejects.
function gatherComplete(pc) {
  return new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') {
      resolve();
      return;
    }
    let timer = null;
    const onChange = () => {
      if (pc.iceGatheringState === 'complete') done();
    };
    const done = () => {
      pc.removeEventListener('icegatheringstatechange', onChange);
      clearTimeout(timer);
      resolve();
    };
    pc.addEventListener('icegatheringstatechange', onChange);
    timer = setTimeout(done, GATHER_CAP_MS);
  });
}

// The code flow's rendezvous on a socket of the page's own; resolves once the answer is sent.
async function connectViewerNative(code) {
  teardownNative();
  const attempt = newNativeAttempt();
  const ws = new WebSocket(signalUrl);
  jsWS = ws;
  const closeOwn = () => {
    try {
      ws.close();
    } catch (e) {
      // never opened
    }
    if (jsWS === ws) jsWS = null;
  };
  let ice = null;
  let offer = null;
  const offered = new Promise((resolve, reject) => {
    ws.onopen = () => ws.send(JSON.stringify({ type: 'hello', role: 'viewer', code }));
    ws.onmessage = (ev) => {
      if (typeof ev.data !== 'string') return;
      let m;
      try {
        m = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      if (!m || typeof m !== 'object') return;
      if (m.type === 'config') {
        if (m.ice_servers == null) ice = [];
        else if (Array.isArray(m.ice_servers)) ice = m.ice_servers;
      } else if (m.type === 'offer') {
        if (typeof m.sdp === 'string') offer = m.sdp;
      } else if (m.type === 'error') {
        reject(new Error(m.reason ? String(m.reason) : 'signaling error'));
        return;
      }
      if (ice !== null && offer !== null) resolve();
    };
    ws.onerror = () => reject(new Error('could not reach the signaling server'));
  });
  try {
    await attemptStep(withTimeout(offered, SIGNAL_WAIT_MS, "timed out waiting for the host's offer"));
  } catch (e) {
    closeOwn();
    throw e;
  }
  if (attempt !== nativeSeq) {
    closeOwn();
    throw new Error('cancelled');
  }
  await answerWithNativePc(ice, offer, async (sdp) => {
    ws.send(JSON.stringify({ type: 'answer', sdp }));
    closeOwn();
  });
}

// Answers `offer` with a new peer connection of the page's own and hands the answer SDP to
// `sendAnswer`. The attempt holds a token: once a teardown or a newer attempt has taken over, it
// closes only what it built itself and rejects, so it never overwrites or tears down the newer one.
async function answerWithNativePc(ice, offer, sendAnswer) {
  const attempt = newNativeAttempt();
  const pc = new RTCPeerConnection({ iceServers: ice });
  jsPC = pc;
  const current = () => {
    if (attempt === nativeSeq && pc === jsPC) return;
    if (pc !== jsPC) {
      try {
        pc.close();
      } catch (e) {
        // already closed
      }
    }
    throw new Error('cancelled');
  };

  nsPrev = null;
  abrPrev = null;
  glassSamples = [];
  videoStallWins = 0;
  videoEverFlowed = false;
  linkLogged = false;
  linkRelay = null;
  iceDumped = false;
  lastHostMetaMs = performance.now();
  pcConnected = false;
  pcAnsweredMs = performance.now();

  pc.ontrack = (ev) => {
    if (pc !== jsPC) return;
    try {
      video.srcObject = ev.streams && ev.streams[0] ? ev.streams[0] : new MediaStream([ev.track]);
      const playing = video.play();
      if (playing && typeof playing.catch === 'function') playing.catch(() => {});
      const receiver = ev.receiver;
      if (receiver && 'jitterBufferTarget' in receiver) {
        videoReceiver = receiver;
        jbTarget = JB_MIN_MS;
        jbCleanWindows = 0;
        receiver.jitterBufferTarget = JB_MIN_MS;
        vlog(`jitterBufferTarget=${JB_MIN_MS}ms applied (adaptive)`);
      } else {
        videoReceiver = null;
        vlog('jitterBufferTarget not supported');
      }
    } catch (e) {
      // playback or tuning refused: the picture or the default buffer still works
    }
  };
  pc.ondatachannel = (ev) => {
    if (pc !== jsPC) return;
    const dc = ev.channel;
    jsDC = dc;
    dc.onmessage = (m) => {
      if (dc === jsDC) onHostText(m.data);
    };
    // A closed control channel means the host is gone, often before ICE notices.
    dc.onclose = () => {
      if (dc === jsDC && inSession) showLinkState('lost');
    };
  };
  pc.onconnectionstatechange = () => {
    if (pc !== jsPC) return;
    const state = pc.connectionState;
    if (state === 'connected') pcConnected = true;
    if (!inSession) return;
    if (state === 'disconnected') showLinkState('reconnecting');
    else if (state === 'failed') showLinkState('lost');
    else if (state === 'connected') connectedAgain();
  };
  // The ICE state reports a lapse earlier than the aggregate state, so both are watched.
  pc.oniceconnectionstatechange = () => {
    if (pc !== jsPC || !inSession) return;
    const state = pc.iceConnectionState;
    if (state === 'disconnected') showLinkState('reconnecting');
    else if (state === 'failed') showLinkState('lost');
    else if (state === 'connected' || state === 'completed') connectedAgain();
  };

  const step = async (promise) => {
    try {
      return await attemptStep(promise);
    } finally {
      current();
    }
  };
  await step(pc.setRemoteDescription({ type: 'offer', sdp: offer }));
  const answer = await step(pc.createAnswer());
  await step(pc.setLocalDescription(answer));
  pcAnsweredMs = performance.now(); // both descriptions are in place: the connect bound counts from here
  // No trickle: the host reads the page's candidates from the answer only.
  await step(gatherComplete(pc));
  const local = pc.localDescription ? pc.localDescription.sdp : '';
  vlog(`playout-delay: offered=${String(offer).includes('playout-delay')} accepted=${local.includes('playout-delay')}`);
  await sendAnswer(local);
}

const present = (v) => v !== undefined && v !== null && v !== '';
const isNum = (v) => typeof v === 'number' && !Number.isNaN(v);

function abrLine(m) {
  let line = `host abr: ${m.ev} ${m.kbps}kbps fps=${m.fps}`;
  if (present(m.reason)) line += ` reason=${m.reason}`;
  line += ` lost=${m.lost} rx=${m.rx_fps} enc=${m.enc_fps} jb=${m.jb}ms cap=${m.cap}`;
  if (present(m.cc)) line += ` cc=${m.cc}`;
  if (present(m.usage)) line += ` usage=${m.usage}`;
  if (isNum(m.meas)) line += ` meas=${m.meas}kbps`;
  if (isNum(m.lossPct)) line += ` loss=${m.lossPct}%`;
  if (isNum(m.pulled)) line += ` pulled=${m.pulled}`;
  if (isNum(m.cpu_ms)) line += ` cpu=${m.cpu_ms}ms`;
  if (present(m.px)) line += ` px=${m.px}`;
  if (present(m.prio)) line += ` prio=${m.prio}`;
  if (isNum(m.q) && m.q >= 0) line += ` q=${m.q}`;
  if (isNum(m.refine) && m.refine > 0) line += ` refine=${m.refine}`;
  return line;
}

// A text of the host on the data channel: every valid one is a sign of life.
function onHostText(data) {
  if (typeof data !== 'string') return;
  let m;
  try {
    m = JSON.parse(data);
  } catch (e) {
    return;
  }
  lastHostMetaMs = performance.now();
  const t = m && typeof m === 'object' ? m.t : undefined;
  if (t === 'hb') {
    hostHeartbeats = true;
  } else if (t === 'hi') {
    const ctl = m.ctl !== false; // only an explicit false means view only: older hosts never say
    vlog(`host: v${m.ver} ${m.os}` + (present(m.bld) ? ` bld=${m.bld}` : '') + (ctl ? '' : ' ctl=false'));
    setViewOnly(!ctl);
  } else if (t === 'abr') {
    vlog(abrLine(m));
  } else if (t === 'cc') {
    vlog(`host cc: ${m.ev} reason=${m.reason}`);
  }
  heardFromHost();
}

async function updateLinkType() {
  const wrap = $('secWrap');
  if (!wrap || !inSession) return;
  const pc = jsPC;
  if (!pc) {
    wrap.setAttribute('data-link', '');
    return;
  }
  try {
    const stats = await pc.getStats();
    if (pc !== jsPC) return;
    let relay = null;
    stats.forEach((r) => {
      if (r.type !== 'candidate-pair' || r.state !== 'succeeded' || !r.nominated) return;
      const local = stats.get(r.localCandidateId);
      relay = Boolean(local && local.candidateType === 'relay');
    });
    if (relay === null) return;
    linkRelay = relay;
    wrap.setAttribute('data-link', relay ? 'relay' : 'direct');
    $('secText').textContent = relay ? 'Encrypted · Relay' : 'Encrypted · Direct';
    if (!linkLogged) {
      linkLogged = true;
      vlog(`link=${relay ? 'Relay' : 'Direct'} tier=${resSel.value}p`);
    }
  } catch (e) {
    // no report this time
  }
}

function candidateText(c) {
  if (!c) return '?';
  let text = `${c.candidateType}/${c.protocol ?? '?'}`;
  if (c.relayProtocol) text += `(${c.relayProtocol})`;
  return text;
}

async function dumpIcePairs() {
  const pc = jsPC;
  if (!pc || iceDumped) return;
  iceDumped = true;
  try {
    const stats = await pc.getStats();
    let pairs = 0;
    stats.forEach((r) => {
      if (r.type !== 'candidate-pair') return;
      pairs++;
      let line = `ice-pair: ${candidateText(stats.get(r.localCandidateId))} -> ${candidateText(stats.get(r.remoteCandidateId))} state=${r.state}`;
      if (r.nominated) line += ' NOMINATED';
      if (typeof r.currentRoundTripTime === 'number') line += ` rtt=${Math.round(r.currentRoundTripTime * 1000)}ms`;
      if (typeof r.requestsSent === 'number') line += ` req=${r.requestsSent}/resp=${r.responsesReceived ?? '?'}`;
      vlog(line);
    });
    vlog(`ice-pair: ${pairs} pairs total, gathering=${pc.iceGatheringState}`);
    const sdp = pc.localDescription ? pc.localDescription.sdp : '';
    for (const line of sdp.split('\n')) {
      if (line.startsWith('a=candidate')) vlog('ice-local: ' + line.trim());
    }
  } catch (e) {
    // the report is written once per connection, also when it failed
  }
}

// ---------------------------------------------------------------------------------------------
// Adaptive jitter buffer, receive report, statistics line and frame callbacks
// ---------------------------------------------------------------------------------------------

const JB_MIN_MS = 100;
const JB_MAX_MS = 600;
const NACK_INTERVAL_MS = 100;
const JB_MARGIN_MS = 60;
const JB_STEP_DOWN_MS = 50;
const JB_SHRINK_AFTER = 6;

let abrPrevT = 0;
let abrLastJb = 0;
let frameLoopId = 0;           // the running frame-callback loop; an older one stops at its next call
let frameCallback = null;      // the handle of the pending frame callback

const clampJb = (ms) => Math.min(JB_MAX_MS, Math.max(JB_MIN_MS, ms));

// What a repair of a lost packet needs: one retransmission-request period, the round trip and headroom.
function jitterNeededMs(rttMs) {
  const rtt = typeof rttMs === 'number' && Number.isFinite(rttMs) && rttMs > 0 ? rttMs : 0;
  return clampJb(Math.round(NACK_INTERVAL_MS + rtt + JB_MARGIN_MS));
}

function nextJitterTarget(cur, ev) {
  const now = clampJb(cur || JB_MIN_MS);
  if (ev.lost > 0 || ev.pli > 0) return Math.max(now, jitterNeededMs(ev.rttMs));
  if (ev.cleanWindows >= JB_SHRINK_AFTER) return Math.max(JB_MIN_MS, now - JB_STEP_DOWN_MS);
  return now;
}

function tuneJitterBuffer(lost, pli, rttMs) {
  const receiver = videoReceiver;
  if (!receiver || !('jitterBufferTarget' in receiver)) return;
  jbCleanWindows = lost > 0 || pli > 0 ? 0 : jbCleanWindows + 1;
  const next = nextJitterTarget(jbTarget, { lost, pli, rttMs, cleanWindows: jbCleanWindows });
  if (next === jbTarget) return;
  const reason = next > jbTarget ? `loss=${lost} pli=${pli} rtt=${Math.round(rttMs || 0)}ms` : 'clean';
  jbTarget = next;
  jbCleanWindows = 0;
  try {
    receiver.jitterBufferTarget = next;
    vlog(`jitterBufferTarget -> ${next}ms (${reason})`);
  } catch (e) {
    // refused: the policy has moved, the receiver keeps its value
  }
}

function currentRttMs(stats) {
  let rtt = null;
  stats.forEach((r) => {
    if (r.type === 'candidate-pair' && r.state === 'succeeded' && r.nominated && typeof r.currentRoundTripTime === 'number') {
      rtt = r.currentRoundTripTime * 1000;
    }
  });
  return rtt;
}

function inboundVideo(stats) {
  let found = null;
  stats.forEach((r) => {
    if (r.type === 'inbound-rtp' && (r.kind ?? r.mediaType) === 'video') found = r;
  });
  return found;
}

// now − then of one counter; `missing` when the counter is absent now, a missing old value is 0.
function counterDelta(now, then, key, missing) {
  if (typeof now[key] !== 'number') return missing;
  return now[key] - (typeof then[key] === 'number' ? then[key] : 0);
}

// The receive report to the host, every 2 s; it also steers the jitter buffer.
async function sendAbrStats() {
  const pc = jsPC;
  const dc = jsDC;
  if (!inSession || !pc || !dc || dc.readyState !== 'open') {
    abrPrev = null;
    return;
  }
  try {
    const stats = await pc.getStats();
    if (pc !== jsPC) return;
    const rec = inboundVideo(stats);
    if (!rec) return;
    const now = performance.now();
    const prev = abrPrev;
    const prevT = abrPrevT;
    abrPrev = rec;
    abrPrevT = now;
    if (!prev) return;
    const dt = (now - prevT) / 1000;
    if (!(dt > 0)) return;
    const delta = (key) => counterDelta(rec, prev, key, 0);
    const fps = Math.max(0, Math.round((delta('framesReceived') / dt) * 10) / 10);
    const lost = Math.max(0, delta('packetsLost'));
    const emitted = delta('jitterBufferEmittedCount');
    if (emitted > 0 && typeof rec.jitterBufferDelay === 'number') {
      abrLastJb = Math.round((delta('jitterBufferDelay') / emitted) * 1000);
    }
    const report = { t: 'n', fps, lost, jb: Math.max(0, abrLastJb) };
    if (linkRelay !== null) report.rl = linkRelay ? 1 : 0;
    const rtt = currentRttMs(stats);
    if (typeof rtt === 'number' && Number.isFinite(rtt) && Math.round(rtt) > 0) report.rtt = Math.round(rtt);
    dc.send(JSON.stringify(report));
    const pli = Math.max(0, delta('pliCount'));
    tuneJitterBuffer(lost, pli, rtt);
  } catch (e) {
    // next window
  }
}

function glassSuffix() {
  if (glassSamples.length < 10) return '';
  const sorted = glassSamples.slice().sort((a, b) => a - b);
  const at = (f) => Math.round(sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * f))]);
  return ` wait=${at(0.5)}/${at(0.95)}ms`;
}

// The 5 s statistics line, and a keyframe request when the picture has stopped.
async function logNetStats() {
  const pc = jsPC;
  if (!inSession || !pc) {
    nsPrev = null;
    return;
  }
  try {
    const stats = await pc.getStats();
    if (pc !== jsPC) return;
    const rec = inboundVideo(stats);
    if (!rec) return;
    const prev = nsPrev;
    nsPrev = rec;
    if (!prev) return;
    const delta = (key) => counterDelta(rec, prev, key, '?');
    const recv = delta('framesReceived');
    const emitted = delta('jitterBufferEmittedCount');
    let jb = '?';
    if (typeof emitted === 'number' && emitted > 0 && typeof rec.jitterBufferDelay === 'number') {
      jb = Math.round((delta('jitterBufferDelay') / emitted) * 1000);
    }
    vlog(`rx/5s: recv=${recv} dec=${delta('framesDecoded')} drop=${delta('framesDropped')} lost=${delta('packetsLost')}` +
      ` pli=${delta('pliCount')} nack=${delta('nackCount')} jb=${jb}ms${glassSuffix()}`);
    if (typeof recv === 'number' && recv > 0) {
      videoStallWins = 0;
      videoEverFlowed = true;
    } else if (videoEverFlowed) {
      videoStallWins++;
      const dc = jsDC;
      if (videoStallWins >= 2 && dc && dc.readyState === 'open') {
        dc.send(JSON.stringify({ t: 'q' }));
        vlog(`video stalled ${videoStallWins} windows -> keyframe request`);
      }
    }
  } catch (e) {
    // next window
  }
}

// The frame-callback loop of the video surface: one loop at a time (a newer one replaces it).
function pumpVideoFrames() {
  if (typeof video.requestVideoFrameCallback !== 'function') return;
  const loop = ++frameLoopId;
  if (frameCallback !== null && typeof video.cancelVideoFrameCallback === 'function') {
    video.cancelVideoFrameCallback(frameCallback);
  }
  const onFrame = (_now, meta) => {
    if (loop !== frameLoopId) return;
    frameCallback = null;
    if (!inSession || surface !== video) return;
    markFrame();
    heardFromHost();
    if (meta && typeof meta.receiveTime === 'number' && typeof meta.presentationTime === 'number') {
      const wait = meta.presentationTime - meta.receiveTime;
      if (wait >= 0 && wait < 5000) {
        glassSamples.push(wait);
        if (glassSamples.length > 600) glassSamples.shift();
      }
    }
    waitframe.style.display = 'none';
    frameCallback = video.requestVideoFrameCallback(onFrame);
  };
  frameCallback = video.requestVideoFrameCallback(onFrame);
}

// ---------------------------------------------------------------------------------------------
// Native supervisor and redial (the page's own device sessions)
// ---------------------------------------------------------------------------------------------

const NATIVE_DISCONNECTED_MS = 8000;
const NATIVE_QUIET_MS = 15000;
const NATIVE_CONNECT_MS = 30000;       // a connection not connected this long after its answer never will be
const REDIAL_MAX_ATTEMPTS = 12;
const REDIAL_BACKOFF_MS = [1000, 2000, 4000, 8000, 15000, 30000];

let nativeSupTimer = null;
let disconnectedSince = 0;
let redialSeq = 0;             // bumps when the supervisor stops; a redial of an older run then ends
let nativeRedials = true;      // a dead link is redialed (device flow) or shown lost (code flow)

// The device flow's supervisor redials a dead link. The code flow has nothing to redial with
// (`redials` false): its supervisor shows a dead link lost, so that no dead session looks live.
function startNativeSupervisor(redials = true) {
  stopNativeSupervisor();
  nativeRedials = redials;
  disconnectedSince = 0;
  lastHostMetaMs = performance.now();
  nativeSupTimer = setInterval(nativeSupervisorTick, 2000);
}

function stopNativeSupervisor() {
  if (nativeSupTimer) clearInterval(nativeSupTimer);
  nativeSupTimer = null;
  redialSeq++;
  redialing = false;
  hostHeartbeats = false;
}

function nativeSupervisorTick() {
  if (redialing || !inSession || surface !== video || !jsPC) return;
  const now = performance.now();
  const state = jsPC.connectionState;
  if (state === 'connected') pcConnected = true;
  if (state === 'failed' || state === 'closed') {
    linkDead(`transport ${state}`);
    return;
  }
  // No candidate pair ever worked (UDP blocked and no relay, or an answer without a usable
  // candidate): the connection would stay "new" or "connecting" for ever.
  if (!pcConnected && (state === 'new' || state === 'connecting')) {
    if (now - pcAnsweredMs >= NATIVE_CONNECT_MS && linkState !== 'lost') {
      vlog(`link: not connected ${Math.round((now - pcAnsweredMs) / 1000)}s after the answer (${state})`);
      showLinkState('lost', "Couldn't connect to the other computer.");
    }
    return;
  }
  if (state === 'disconnected' && nativeRedials) {
    if (!disconnectedSince) disconnectedSince = now;
    else if (now - disconnectedSince >= NATIVE_DISCONNECTED_MS) redialNative('ice disconnected');
    return;
  }
  disconnectedSince = 0;
  const silent = hostSilentMs(now);
  if (silent >= NATIVE_QUIET_MS) linkDead(`host silent ${Math.round(silent / 1000)}s`);
}

// How long a heartbeating host has gone without a text or a presented frame; 0 for a host
// that has never sent a heartbeat, whose silence proves nothing.
function hostSilentMs(now) {
  if (!hostHeartbeats) return 0;
  return now - Math.max(lastHostMetaMs, lastFrameMs, sessT0 ?? 0);
}

// The link is dead by the page's own signs: the device flow redials, the code flow shows it lost.
function linkDead(why) {
  if (nativeRedials) {
    redialNative(why);
    return;
  }
  if (linkState === 'lost') return;
  vlog(`link: ${why}`);
  showLinkState('lost');
}

// "connected" again takes the overlay down only while the host is heard: a transport that came
// back to a host that no longer sends (nothing of the session left there) is no live session.
function connectedAgain() {
  if (hostSilentMs(performance.now()) < NATIVE_QUIET_MS) hideLinkState();
}

// A sign of life from the host, a text or a presented frame, takes down an overlay that its
// silence or a lapse of the connection put up, once the connection and its channel are up.
function heardFromHost() {
  if (linkState === 'live' || !jsPC || !jsDC) return;
  if (jsPC.connectionState !== 'connected' || jsDC.readyState !== 'open') return;
  hideLinkState();
}

async function redialNative(why) {
  if (redialing) return;
  redialing = true;
  const run = redialSeq;
  const session = sessionSeq;
  // The redial serves one session of one supervisor run; once either has gone it ends quietly,
  // and it never touches the state of a later session.
  const serving = () => run === redialSeq && inSession && session === sessionSeq;
  const release = () => {
    if (run === redialSeq) redialing = false;
  };
  showLinkState('reconnecting');
  vlog(`redial: ${why}`);
  for (let n = 1; n <= REDIAL_MAX_ATTEMPTS; n++) {
    if (!serving()) {
      release();
      return;
    }
    teardownNative();
    try {
      const reply = await invoke('redial_my_device');
      if (!serving()) throw new Error('cancelled');
      await answerWithNativePc(reply.ice_servers ?? [], reply.offer, (sdp) => invoke('connect_my_device_answer', { sdp }));
      if (!serving()) throw new Error('cancelled');
      pumpVideoFrames();
      redialing = false;
      disconnectedSince = 0;
      hideLinkState();
      vlog(`redial: restored on attempt ${n}`);
      return;
    } catch (e) {
      const message = errText(e);
      vlog(`redial: attempt ${n} failed: ${message}`);
      if (!serving()) {
        release();
        return;
      }
      if (/2fa/i.test(message)) {
        redialing = false;
        showLinkState('lost', 'Your 2FA code expired while reconnecting. Open My devices and connect again with a fresh code.');
        setStatus('Reconnect needs a fresh 2FA code — reconnect from My devices', 'error');
        return;
      }
      if (/no reconnect target/i.test(message)) {
        redialing = false;
        return;
      }
      await sleep(REDIAL_BACKOFF_MS[Math.min(n - 1, REDIAL_BACKOFF_MS.length - 1)]);
    }
  }
  release();
  if (serving()) {
    showLinkState('lost', `Tried to reconnect ${REDIAL_MAX_ATTEMPTS} times over about five minutes. The other computer is unreachable.`);
    setStatus('Connection lost — the other computer is unreachable', 'error');
  }
}

// ---------------------------------------------------------------------------------------------
// Account, devices and unattended host
// ---------------------------------------------------------------------------------------------

const authErr = $('authErr');
const signInBtn = $('signInBtn');
const enrollBtn = $('enrollBtn');
const enrollScan = $('enrollScan');
const verifyBtn = $('verifyBtn');
const totpCode = $('totpCode');
const availToggle = $('availToggle');
const autostartToggle = $('autostartToggle');
const autoAvailToggle = $('autoAvailToggle');
const nickInput = $('nickInput');
const nickSave = $('nickSave');
const devList = $('devList');
let nickSaveTimer = null;

// The four sub-states of the sign-in state the back end reports.
function authSubState(st) {
  if (!st.signed_in) return 'signedOut';
  if (st.has_session) return 'ready';
  return st.enrolled ? 'needsCode' : 'needsEnrol';
}

// The enrolment key is a secret: once the enrolment is over, or its block is hidden again,
// neither the key nor its QR code stays in the page.
function clearTotpSecret() {
  $('totpSecret').textContent = '';
  $('totpQr').replaceChildren();
}

function renderAuth(st) {
  if (!st || typeof st !== 'object') return;
  const sub = authSubState(st);
  const who = `Signed in as ${st.email ? String(st.email) : 'your account'}`;
  authErr.hidden = true;
  $('authWho').hidden = sub === 'signedOut';
  $('authWho').textContent = sub === 'signedOut' ? '' : who;
  $('rowSignIn').hidden = sub !== 'signedOut';
  $('rowSignOut').hidden = sub === 'signedOut';
  $('rowEnroll').hidden = sub !== 'needsEnrol';
  $('rowVerify').hidden = sub !== 'needsCode';
  $('rowReady').hidden = sub !== 'ready';
  enrollScan.hidden = true;
  clearTotpSecret();
  $('authLead').textContent = sub === 'ready' ? 'Your account' : 'Sign in to connect your own devices';
  $('introSignedRow').hidden = sub !== 'ready';
  $('introSignedOutRow').hidden = sub === 'ready';
  $('introSignedAs').textContent = sub === 'ready' ? who : '';
  if ('advertising' in st) availToggle.checked = Boolean(st.advertising);
  if (sub === 'ready') {
    refreshDevices();
    refreshPrefs();
  }
}

async function refreshAuth() {
  try {
    renderAuth(await invoke('auth_status'));
  } catch (e) {
    // the pane keeps what it shows
  }
}

function friendlyAuthErr(e) {
  const text = errText(e);
  if (/503|Service Unavailable/i.test(text)) return "Sign-in isn't available on this server yet.";
  if (/error sending request|cannot reach|Connection refused|dns error|timed out/i.test(text)) {
    return "Can't reach the sign-in server — check your connection.";
  }
  return text;
}

function authError(e) {
  authErr.textContent = friendlyAuthErr(e);
  authErr.hidden = false;
}

// The generator's SVG is the only markup the page inserts; it is parsed as XML (no script runs).
function renderTotpQr(url) {
  const box = $('totpQr');
  box.replaceChildren();
  if (!url || typeof qrcode !== 'function') return;
  try {
    const qr = qrcode(0, 'M');
    qr.addData(String(url), 'Byte');
    qr.make();
    const svg = qr.createSvgTag({ cellSize: 4, margin: 1, scalable: true });
    const doc = new DOMParser().parseFromString(svg, 'image/svg+xml');
    if (doc.documentElement.nodeName !== 'svg') throw new Error('no SVG');
    box.replaceChildren(document.importNode(doc.documentElement, true));
  } catch (e) {
    box.replaceChildren();
  }
}

async function signIn() {
  const label = signInBtn.querySelector('.gsi-label');
  signInBtn.disabled = true;
  label.textContent = 'Waiting for Google…';
  try {
    renderAuth(await invoke('auth_sign_in'));
  } catch (e) {
    authError(e);
  } finally {
    signInBtn.disabled = false;
    label.textContent = 'Sign in with Google';
  }
}

async function beginEnroll() {
  enrollBtn.disabled = true;
  try {
    const reply = (await invoke('auth_begin_enroll')) || {};
    $('totpSecret').textContent = String(reply.secret_base32 ?? '');
    renderTotpQr(reply.otpauth_url);
    enrollScan.hidden = false;
    $('rowVerify').hidden = false;
    totpCode.focus();
  } catch (e) {
    authError(e);
  } finally {
    enrollBtn.disabled = false;
  }
}

async function submitTotp() {
  const code = totpCode.value.trim();
  if (code.length < 6) {
    authError('Enter the 6-digit code.');
    return;
  }
  verifyBtn.disabled = true;
  try {
    const st = await invoke('auth_submit_totp', { code });
    totpCode.value = '';
    clearTotpSecret();
    renderAuth(st);
  } catch (e) {
    authError(e);
  } finally {
    verifyBtn.disabled = false;
  }
}

async function signOut() {
  try {
    await invoke('auth_sign_out');
  } catch (e) {
    // signed out or not, the pane shows what the back end says next
  }
  await refreshAuth();
}

function deviceName(dev) {
  return dev && dev.name ? String(dev.name) : 'Device';
}

function nameSpan(dev) {
  const name = document.createElement('span');
  name.className = 'devname';
  name.textContent = deviceName(dev);
  return name;
}

function deviceButton(text) {
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'btn tiny primary';
  btn.textContent = text;
  return btn;
}

function renderDevices(list) {
  if (!Array.isArray(list) || list.length === 0) {
    const line = document.createElement('div');
    line.className = 'subline';
    line.style.opacity = '.6';
    line.textContent = 'No other devices online.';
    devList.replaceChildren(line);
    return;
  }
  const rows = [];
  for (const dev of list) {
    if (!dev || typeof dev !== 'object') continue;
    const row = document.createElement('div');
    row.className = 'devrow';
    const btn = deviceButton(dev.paired ? 'Connect' : 'Connect…');
    btn.title = dev.paired ? 'Already linked — no code needed' : 'First link needs a 2FA code';
    btn.addEventListener('click', () => startConnect(row, dev));
    row.append(nameSpan(dev), btn);
    rows.push(row);
  }
  devList.replaceChildren(...rows);
}

async function refreshDevices() {
  try {
    renderDevices(await invoke('list_my_devices'));
  } catch (e) {
    // not signed in yet, or the server is away: the list stays as it was
  }
}

function startConnect(row, dev) {
  if (dev.paired) {
    connectPaired(row, dev);
    return;
  }
  const input = document.createElement('input');
  input.className = 'codeinput devtotp';
  input.maxLength = 6;
  input.inputMode = 'numeric';
  input.placeholder = '2FA code';
  input.style.margin = '0';
  input.style.fontSize = '16px';
  input.style.letterSpacing = '4px';
  const go = deviceButton('Go');
  const submit = async () => {
    if (go.disabled) return;
    const code = input.value.trim();
    if (code.length < 6) {
      input.focus();
      return;
    }
    go.disabled = true;
    go.textContent = 'Waiting for the host…';
    try {
      await openDeviceSession(dev, code);
    } catch (e) {
      authError(e);
      refreshDevices();
    }
  };
  go.addEventListener('click', submit);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      submit();
    }
  });
  row.replaceChildren(nameSpan(dev), input, go);
  input.focus();
}

async function connectPaired(row, dev) {
  const waiting = deviceButton('Waiting for the host…');
  waiting.disabled = true;
  row.replaceChildren(nameSpan(dev), waiting);
  try {
    await openDeviceSession(dev, '');
  } catch (e) {
    if (/2fa/i.test(errText(e))) {
      setStatus('This pairing needs a fresh 2FA code once more', '');
      startConnect(row, { ...dev, paired: false });
      return;
    }
    authError(e);
    refreshDevices();
  }
}

// One connect for paired and unpaired devices: the page's own peer connection unless the web
// view has none or Low-latency mode asks for the back end's canvas path.
async function openDeviceSession(dev, code) {
  const lowLatency = $('lowLatToggle').checked;
  const target = String(dev.device_id ?? '');
  setViewOnly(false); // a new session: its host's hello says what it allows
  if (pageViewerAvailable() && !lowLatency) {
    vlog('path = native <video> (device flow)');
    const reply = (await invoke('connect_my_device_begin', { target, totp: code })) || {};
    try {
      await answerWithNativePc(reply.ice_servers ?? [], reply.offer, (sdp) => invoke('connect_my_device_answer', { sdp }));
    } catch (e) {
      try {
        invoke('connect_my_device_abort').catch(() => {});
      } catch (ignored) {
        // no bridge
      }
      teardownNative();
      throw e;
    }
    enterSession(video);
    pumpVideoFrames();
    startNativeSupervisor();
    return;
  }
  vlog(lowLatency ? 'path = canvas LOW-LATENCY (device flow, render-on-arrival)'
    : 'path = canvas fallback (device flow, no RTCPeerConnection)');
  await invoke('connect_my_device', { target, totp: code, frames: new Channel() });
  enterSession(canvas);
  startCanvasPull();
}

async function onAvailChange() {
  const on = availToggle.checked;
  try {
    if (on) {
      await invoke('presence_start');
      refreshDevices();
    } else {
      await invoke('presence_stop');
    }
  } catch (e) {
    authError(e);
    availToggle.checked = !on;
  }
}

async function refreshPrefs() {
  try {
    const prefs = (await invoke('prefs_get')) || {};
    autostartToggle.checked = Boolean(prefs.autostart);
    autoAvailToggle.checked = Boolean(prefs.auto_available);
    if (document.activeElement !== nickInput) nickInput.value = String(prefs.device_nickname ?? '');
  } catch (e) {
    // the switches keep what they show
  }
}

async function savePrefs(ev) {
  const changed = ev && ev.target;
  try {
    await invoke('prefs_set', { autostart: autostartToggle.checked, autoAvailable: autoAvailToggle.checked });
  } catch (e) {
    authError(e);
    if (changed) changed.checked = !changed.checked;
  }
}

async function saveNickname() {
  if (nickSave.disabled) return;
  nickSave.disabled = true;
  try {
    await invoke('set_device_nickname', { name: nickInput.value });
    // The presence registration is the only message that carries the name to the other devices.
    if (availToggle.checked) {
      try {
        await invoke('presence_stop');
      } catch (e) {
        // starting again is what matters
      }
      await invoke('presence_start');
    }
    nickSave.textContent = 'Saved ✓';
  } catch (e) {
    authError(e);
    nickSave.textContent = 'Save';
  }
  clearTimeout(nickSaveTimer);
  nickSaveTimer = setTimeout(() => {
    nickSave.disabled = false;
    nickSave.textContent = 'Save';
    nickSaveTimer = null;
  }, 1500);
}

// The banner of an own-device session this machine hosts: who drives it, or `line` instead.
function showControlBanner(name, line) {
  $('controlBannerText').textContent = line || `You are being controlled by “${name ? String(name) : 'another device'}”`;
  $('controlBanner').hidden = false;
}

// An own-device session this machine hosts is over (kicked, ended by its viewer or by the
// desktop's stop): nothing is hosted that way any more, and its banner goes with it.
function endDeviceHosting() {
  deviceHosted = false;
  $('controlBanner').hidden = true;
}

const payloadOf = (msg) => (msg && typeof msg === 'object' ? msg.payload : null);

function initAccountPane() {
  const openAuth = () => {
    showPane('auth');
    refreshAuth();
  };
  $('goSignIn').addEventListener('click', openAuth);
  $('goDevices').addEventListener('click', openAuth);
  $('authBack').addEventListener('click', () => showPane('intro'));
  signInBtn.addEventListener('click', () => signIn());
  enrollBtn.addEventListener('click', () => beginEnroll());
  verifyBtn.addEventListener('click', () => submitTotp());
  totpCode.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      verifyBtn.click();
    }
  });
  $('signOutBtn').addEventListener('click', () => signOut());
  $('refreshDevices').addEventListener('click', () => refreshDevices());
  availToggle.addEventListener('change', () => onAvailChange());
  nickSave.addEventListener('click', () => saveNickname());
  nickInput.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      nickSave.click();
    }
  });
  autostartToggle.addEventListener('change', (e) => savePrefs(e));
  autoAvailToggle.addEventListener('change', (e) => savePrefs(e));
  $('kickBtn').addEventListener('click', async () => {
    try {
      await invoke('net_stop');
    } catch (e) {
      // the banner goes either way
    }
    endDeviceHosting();
  });

  listenToBackend('incoming-connect-auto', (msg) => {
    const p = payloadOf(msg);
    const from = p && p.from ? String(p.from) : 'a device';
    deviceHosted = true; // the back end accepts it by itself: its session starts next
    introNote.hidden = true;
    setStatus(`Incoming: ${from}`, 'waiting');
  });
  listenToBackend('being-controlled', (msg) => {
    const p = payloadOf(msg);
    deviceHosted = true;
    showControlBanner(p && p.from);
  });
  listenToBackend('control-not-allowed', () => controlNotAllowed());
  listenToBackend('control-ended', () => {
    endDeviceHosting();
    viewerLeft();
  });
  listenToBackend('sharing-stopped', () => sharingStopped());
  listenToBackend('auth-restored', (msg) => {
    const p = payloadOf(msg);
    if (p) renderAuth(p);
  });
}

// ---------------------------------------------------------------------------------------------
// Auto-update
// ---------------------------------------------------------------------------------------------

const UPDATE_FIRST_CHECK_MS = 4000;
const UPDATE_EVERY_MS = 6 * 60 * 60 * 1000;
const UPDATE_NOTE_CHARS = 120;

let updateChecking = false;
let updateInstalling = false;   // an installation runs (or has relaunched): a second click does nothing
const updateBox = $('update-box');
const updateNote = $('update-note');
const updateBtn = $('update-btn');

async function checkForUpdates() {
  const updater = shellApi.updater;
  if (!updater || typeof updater.check !== 'function' || updateChecking) return;
  updateChecking = true;
  try {
    const update = await updater.check();
    vlog(`update check: ${update ? `${update.version} available` : 'up to date'}`);
    if (!update) return;
    $('update-title').textContent = `Update ${update.version} available`;
    updateNote.textContent = [...String(update.body ?? '')].slice(0, UPDATE_NOTE_CHARS).join('');
    updateBox.classList.remove('hidden');
    updateBtn.onclick = () => installUpdate(update);
  } catch (e) {
    // offline or no manifest: nothing to show
  } finally {
    updateChecking = false;
  }
}

async function installUpdate(update) {
  if (updateInstalling) return;
  updateInstalling = true;
  updateBtn.disabled = true;
  updateNote.textContent = 'Downloading…';
  vlog(`update: downloading and installing ${update.version}`);
  let count = 0;
  try {
    await update.downloadAndInstall((ev) => {
      if (!ev) return;
      const data = ev.data || {};
      if (ev.event === 'Started') vlog(`update: download started (${data.contentLength ? data.contentLength : '?'} bytes)`);
      else if (ev.event === 'Progress') count += Number(data.chunkLength) || 0;
      else if (ev.event === 'Finished') vlog(`update: download finished (${count} bytes), installing`);
    });
    vlog('update: installed — relaunching');
    const proc = shellApi.process;
    if (!proc || typeof proc.relaunch !== 'function') throw new Error('the process service is not available');
    await proc.relaunch();
  } catch (e) {
    const text = errText(e);
    updateNote.textContent = `Update failed: ${text}`;
    vlog(`update failed: ${text}`);
    updateInstalling = false;
    updateBtn.disabled = false;
  }
}

function initUpdateChecks() {
  setTimeout(checkForUpdates, UPDATE_FIRST_CHECK_MS);
  setInterval(checkForUpdates, UPDATE_EVERY_MS);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') checkForUpdates();
  });
}

// ---------------------------------------------------------------------------------------------
// Input forwarding and fullscreen
// ---------------------------------------------------------------------------------------------

// Physical key codes to the virtual key numbers the host maps to its own keys.
const KEYMAP = {
  KeyA: 0, KeyS: 1, KeyD: 2, KeyF: 3, KeyH: 4, KeyG: 5, KeyZ: 6, KeyX: 7, KeyC: 8, KeyV: 9, KeyB: 11, KeyQ: 12,
  KeyW: 13, KeyE: 14, KeyR: 15, KeyY: 16, KeyT: 17, KeyO: 31, KeyU: 32, KeyI: 34, KeyP: 35, KeyL: 37, KeyJ: 38,
  KeyK: 40, KeyN: 45, KeyM: 46,
  Digit1: 18, Digit2: 19, Digit3: 20, Digit4: 21, Digit6: 22, Digit5: 23, Digit9: 25, Digit7: 26, Digit8: 28, Digit0: 29,
  Equal: 24, Minus: 27, BracketRight: 30, BracketLeft: 33, Quote: 39, Semicolon: 41, Backslash: 42, Comma: 43,
  Slash: 44, Period: 47, Backquote: 50,
  Enter: 36, Tab: 48, Space: 49, Backspace: 51, Escape: 53,
  MetaRight: 54, MetaLeft: 55, ShiftLeft: 56, CapsLock: 57, AltLeft: 58, ControlLeft: 59, ShiftRight: 60,
  AltRight: 61, ControlRight: 62,
  ArrowLeft: 123, ArrowRight: 124, ArrowDown: 125, ArrowUp: 126,
};
const MOD_CODES = [55, 54, 56, 60, 58, 61, 59, 62];
const WHEEL_PX_PER_LINE = 40;
const WHEEL_MAX_LINES = 24;
const FS_DWELL_MS = 250;

let btnDown = null;
let pendingMove = null;
let moveQueued = false;
let wheelAccX = 0;
let wheelAccY = 0;
let wheelQueued = false;
let fsDwell = null;
let appWindow = null;
let heldKeys = new Set();      // key numbers pressed on the host and not yet released
let lastPointer = { x: 0, y: 0 };
let localKeyUps = new Set();   // codes whose press the page kept for itself: their release stays local too

const topbar = document.querySelector('.topbar');
const fsBtn = $('fsBtn');
const fsHotzone = $('fsHotzone');

// Control is on only while it is ticked and the host plays input; the checkbox alone is not
// trusted, since a script can tick a disabled one.
const controlOn = () => control.checked && !viewOnly;
const forwarding = () => role === 'viewer' && controlOn();

// The host's hello says whether it plays the viewer's input. View only unticks and locks Control
// and says why beside it; a hello that allows control unlocks it again, still unticked. Only this
// function enables or disables the checkbox.
function setViewOnly(on) {
  viewOnly = Boolean(on);
  if (viewOnly) {
    control.checked = false;
    markControllable();
    resetInputState();
  }
  control.disabled = viewOnly;
  controlWrap.classList.toggle('locked', viewOnly);
  viewOnlyNote.hidden = !viewOnly;
}

function markControllable() {
  const on = controlOn();
  video.classList.toggle('controllable', on);
  canvas.classList.toggle('controllable', on);
}

// One router for both paths: the host's data channel when it is open, else the back end's commands.
function sendInput(msg) {
  if (jsDC && jsDC.readyState === 'open') {
    try {
      jsDC.send(JSON.stringify(msg));
    } catch (e) {
      // dropped: input is never retried
    }
    return;
  }
  let name = null;
  let args = null;
  if (msg.t === 'm') [name, args] = ['send_mouse', { x: msg.x, y: msg.y, kind: msg.kind, button: msg.button }];
  else if (msg.t === 'k') [name, args] = ['send_key', { code: msg.code, down: msg.down }];
  else if (msg.t === 'u') [name, args] = ['send_text', { s: msg.s }];
  else if (msg.t === 's') [name, args] = ['send_scroll', { dx: msg.dx, dy: msg.dy }];
  else if (msg.t === 'r') [name, args] = ['send_res', { p: msg.p }];
  if (!name) return;
  try {
    invoke(name, args).catch(() => {});
  } catch (e) {
    // no bridge
  }
}

// The picture's box inside the surface: the surfaces keep the aspect ratio, with letter-box bars.
function contentRect(el) {
  const r = el.getBoundingClientRect();
  const pw = el === video ? video.videoWidth : el.width;
  const ph = el === video ? video.videoHeight : el.height;
  if (!pw || !ph || !r.width || !r.height) return { left: r.left, top: r.top, width: r.width, height: r.height };
  const s = Math.min(r.width / pw, r.height / ph);
  const w = pw * s;
  const h = ph * s;
  return { left: r.left + (r.width - w) / 2, top: r.top + (r.height - h) / 2, width: w, height: h };
}

function norm(el, ev) {
  const c = contentRect(el);
  const unit = (v) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);
  return { x: unit((ev.clientX - c.left) / c.width), y: unit((ev.clientY - c.top) / c.height) };
}

function sendMouse(kind, button, el, ev) {
  const p = norm(el, ev);
  lastPointer = p;
  sendInput({ t: 'm', x: p.x, y: p.y, kind, button });
}

function flushMove() {
  moveQueued = false;
  const m = pendingMove;
  pendingMove = null;
  if (m && forwarding()) sendMouse(m.kind, m.button, m.el, m.ev);
}

// Keeps only the latest move and sends it at the next animation frame.
function queueMove(kind, button, el, ev) {
  pendingMove = { kind, button, el, ev };
  if (!moveQueued) {
    moveQueued = true;
    requestAnimationFrame(flushMove);
  }
}

function onSurfaceMove(e) {
  if (!forwarding()) return;
  if (btnDown) queueMove('drag', btnDown, e.currentTarget, e);
  else queueMove('move', 'left', e.currentTarget, e);
}

function onSurfaceDown(e) {
  if (!forwarding()) return;
  e.preventDefault();
  pendingMove = null;
  btnDown = e.button === 2 ? 'right' : 'left';
  sendMouse('down', btnDown, e.currentTarget, e);
}

function onWindowUp(e) {
  if (!btnDown) return;
  const button = btnDown;
  btnDown = null;
  pendingMove = null;
  if (forwarding()) sendMouse('up', button, surface, e);
}

function wheelLines(delta, mode) {
  return mode === 1 ? delta : delta / WHEEL_PX_PER_LINE;
}

function wheelFlush() {
  wheelQueued = false;
  if (!forwarding()) {
    wheelAccX = 0;
    wheelAccY = 0;
    return;
  }
  const whole = (acc) => Math.max(-WHEEL_MAX_LINES, Math.min(WHEEL_MAX_LINES, Math.trunc(acc)));
  const dx = whole(wheelAccX);
  const dy = whole(wheelAccY);
  wheelAccX -= dx;
  wheelAccY -= dy;
  if (dx !== 0 || dy !== 0) sendInput({ t: 's', dx: dx || 0, dy: dy || 0 });
}

function onWheel(e) {
  if (!forwarding()) return;
  e.preventDefault();
  wheelAccX += wheelLines(e.deltaX, e.deltaMode);
  wheelAccY += wheelLines(e.deltaY, e.deltaMode);
  if (!wheelQueued) {
    wheelQueued = true;
    requestAnimationFrame(wheelFlush);
  }
}

function key(e, down) {
  if (document.activeElement === resSel) return;
  if (!forwarding()) return;
  const printable = typeof e.key === 'string' && [...e.key].length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey;
  if (printable) {
    e.preventDefault();
    if (down) sendInput({ t: 'u', s: e.key });
    return;
  }
  if (!Object.hasOwn(KEYMAP, e.code)) return;
  e.preventDefault();
  const code = KEYMAP[e.code];
  if (down) heldKeys.add(code);
  else heldKeys.delete(code);
  sendInput({ t: 'k', code, down });
}

function onKeyDown(e) {
  if ((e.metaKey || e.ctrlKey) && e.shiftKey && e.code === 'KeyF') {
    e.preventDefault();
    localKeyUps.add(e.code);
    if (appWindow) setFs(!nativeFs);
    return;
  }
  if (e.key === 'Escape' && nativeFs && !forwarding()) {
    e.preventDefault();
    localKeyUps.add(e.code);
    setFs(false);
    return;
  }
  key(e, true);
}

function onKeyUp(e) {
  if (localKeyUps.delete(e.code)) {
    e.preventDefault();
    return;
  }
  key(e, false);
}

// Losing the focus releases everything the host may hold for us: the modifiers always, then every
// other key pressed and not released, then the held mouse button.
function onBlur() {
  if (!forwarding()) {
    heldKeys.clear();
    btnDown = null;
    return;
  }
  for (const code of MOD_CODES) sendInput({ t: 'k', code, down: false });
  for (const code of heldKeys) {
    if (!MOD_CODES.includes(code)) sendInput({ t: 'k', code, down: false });
  }
  heldKeys.clear();
  localKeyUps.clear();
  if (btnDown) {
    pendingMove = null;
    sendInput({ t: 'm', x: lastPointer.x, y: lastPointer.y, kind: 'up', button: btnDown });
    btnDown = null;
  }
}

function resetInputState() {
  btnDown = null;
  pendingMove = null;
  wheelAccX = 0;
  wheelAccY = 0;
  heldKeys.clear();
  localKeyUps.clear();
}

const fsLayout = () => nativeFs && inSession;

function setFs(on) {
  if (!appWindow) return;
  let setting;
  try {
    setting = Promise.resolve(appWindow.setFullscreen(Boolean(on)));
  } catch (e) {
    setting = Promise.reject(e);
  }
  setting.then(
    () => applyFsUi(Boolean(on)),
    (e) => vlog(`fullscreen failed: ${errText(e)}`),
  );
}

function applyFsUi(on) {
  if (on !== nativeFs) vlog(`fullscreen -> ${on ? 'on' : 'off'}`);
  nativeFs = on;
  refreshFsUi();
}

function refreshFsUi() {
  const inEffect = fsLayout();
  document.body.classList.toggle('fs', inEffect);
  fsHotzone.hidden = !inEffect;
  topbar.classList.remove('reveal');
  fsBtn.querySelector('.i-expand').hidden = nativeFs;
  fsBtn.querySelector('.i-shrink').hidden = !nativeFs;
}

function initFullscreen() {
  const windows = shellApi.window;
  try {
    appWindow = windows && typeof windows.getCurrentWindow === 'function' ? windows.getCurrentWindow() : null;
  } catch (e) {
    appWindow = null;
  }
  if (!appWindow) return;
  fsBtn.hidden = false;
  fsBtn.title = `Fullscreen (${/^Mac/.test(navigator.platform) ? '⌘⇧F' : 'Ctrl+Shift+F'})`;
  fsBtn.addEventListener('click', () => {
    setFs(!nativeFs);
    surface.focus();
  });
  const reconcile = () => {
    try {
      Promise.resolve(appWindow.isFullscreen()).then((on) => applyFsUi(Boolean(on)), () => {});
    } catch (e) {
      // the window could not say
    }
  };
  try {
    const listening = appWindow.onResized(reconcile);
    if (listening && typeof listening.catch === 'function') listening.catch(() => {});
  } catch (e) {
    vlog(`cannot follow the window's size: ${errText(e)}`);
  }
}

for (const el of [canvas, video]) {
  el.addEventListener('mousemove', onSurfaceMove);
  el.addEventListener('mousedown', onSurfaceDown);
  el.addEventListener('wheel', onWheel, { passive: false });
  el.addEventListener('contextmenu', (e) => {
    if (controlOn()) e.preventDefault();
  });
}
window.addEventListener('mouseup', onWindowUp);
window.addEventListener('keydown', onKeyDown);
window.addEventListener('keyup', onKeyUp);
window.addEventListener('blur', onBlur);
resSel.addEventListener('change', () => {
  sendInput({ t: 'r', p: Number(resSel.value) });
  surface.focus();
});
control.addEventListener('change', () => {
  if (viewOnly) control.checked = false;
  markControllable();
});
fsHotzone.addEventListener('mouseenter', () => {
  if (btnDown) return;
  clearTimeout(fsDwell);
  fsDwell = setTimeout(() => {
    fsDwell = null;
    topbar.classList.add('reveal');
  }, FS_DWELL_MS);
});
fsHotzone.addEventListener('mouseleave', () => {
  clearTimeout(fsDwell);
  fsDwell = null;
});
topbar.addEventListener('mouseleave', () => {
  if (fsLayout()) topbar.classList.remove('reveal');
});
topbar.addEventListener('focusin', () => {
  if (fsLayout()) topbar.classList.add('reveal');
});
initFullscreen();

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
  refreshAuth();
});
connectBtn.addEventListener('click', () => connectViewer());
hostStop.addEventListener('click', () => stop());
$('stop').addEventListener('click', () => stop());

const copyCodeContent = Array.from(copyCode.childNodes);
let copyCodeTimer = null;

// A new code starts with the button's own label, not the "Copied ✓" of an earlier one.
function restoreCopyCode() {
  if (!copyCodeTimer) return;
  clearTimeout(copyCodeTimer);
  copyCodeTimer = null;
  copyCode.replaceChildren(...copyCodeContent);
}

// "Copied ✓" only once the clipboard holds the code: a refused write leaves the button as it was.
copyCode.addEventListener('click', async () => {
  if (!currentCode) return;
  try {
    await navigator.clipboard.writeText(currentCode);
  } catch (e) {
    vlog(`copy code: the clipboard refused the write (${errText(e)})`);
    return;
  }
  copyCode.textContent = 'Copied ✓';
  clearTimeout(copyCodeTimer);
  copyCodeTimer = setTimeout(restoreCopyCode, 1400);
});

$('beHostManual').addEventListener('click', () => beHostManual());
$('beViewerManual').addEventListener('click', () => beViewerManual());
actBtn.addEventListener('click', () => act());
$('copyOut').addEventListener('click', () => copyOut());

// The account pane and the host side's events.
initAccountPane();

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
// The host's word on the viewer's input, for every hello of a session the back end decodes.
listenToBackend('host-control', (msg) => {
  const p = payloadOf(msg);
  setViewOnly(Boolean(p && typeof p === 'object' && p.allowed === false));
});

initUpdateChecks();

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
      renderAuth(st);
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
refreshAuth();
pollRestoredAuth();
