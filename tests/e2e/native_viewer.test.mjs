// End to end: our host (`kelvora --autohost CODE --synth text` on this X display) and the page's
// own viewer in headless Chromium meet through the rendezvous test server. The video plays
// (getStats' framesDecoded), the page's receive reports reach the host's rate control, mouse and
// keys from the page move the X pointer and type into a window of the test's own, and when the
// host is killed and started again the page's supervisor redials it and the picture comes back.
//
// The page's bridge is the tests' fake: the page runs the code rendezvous itself; for the redial,
// which the back end carries for an own device (the account pane is not part of the page yet),
// the test plays the back end's part on the same rendezvous server with the same code.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer, launch, openPage, eventually, vlogLines, ENGINE_LINUX, LOOPBACK_WEBRTC_FLAGS } from '../page/harness.mjs';

const KELVORA = process.env.KELVORA_BINARY;
const RENDEZVOUS = process.env.KELVORA_RENDEZVOUS;
const X_PROBE = process.env.KELVORA_X_PROBE;
const skip = !process.env.DISPLAY ? 'no DISPLAY: this test needs an X server (scripts/test starts Xvfb)'
  : !KELVORA || !RENDEZVOUS || !X_PROBE ? 'KELVORA_BINARY, KELVORA_RENDEZVOUS and KELVORA_X_PROBE are not set' : false;

const children = [];
function start(cmd, args, env, name) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  child.out = '';
  child.stdout.on('data', (d) => { child.out += d; });
  child.stderr.on('data', (d) => { child.out += d; });
  child.name = name;
  children.push(child);
  return child;
}
// Ends one child that this test started, by its own PID.
function stopChild(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  return new Promise((resolve) => (child.exitCode !== null || child.signalCode !== null ? resolve() : child.once('exit', resolve)));
}

let tmp, server, url, browser, rendezvous, signalUrl;
before(async () => {
  if (skip) return;
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvora-native-'));
  rendezvous = start(RENDEZVOUS, ['--port', '0', '--exit-on-stdin-eof'], {}, 'rendezvous');
  const port = await eventually(() => /^(\d+)\n/.exec(rendezvous.out)?.[1], 20_000, 'the rendezvous port');
  signalUrl = `ws://127.0.0.1:${port}/ws`;
  ({ server, url } = await startServer());
  browser = await launch([...LOOPBACK_WEBRTC_FLAGS, '--autoplay-policy=no-user-gesture-required']);
});
after(async () => {
  await browser?.close();
  server?.close();
  for (const child of children) await stopChild(child);
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

function startHost(code, n) {
  const data = path.join(tmp, `host${n}`);
  fs.mkdirSync(data, { recursive: true });
  return start(KELVORA, ['--autohost', code, '--synth', 'text'], {
    LOCALAPPDATA: data, RC_SIGNAL_URL: signalUrl, RC_LOG_FILE: path.join(data, 'kelvora.log'), QTWEBENGINE_DISABLE_SANDBOX: '1',
    RC_AUTOVIEW: '', RC_FORCE_RELAY: '', RC_PLAYOUT_DELAY: '', RC_SYNTH_CAPTURE: '',
  }, `host${n}`);
}

const pointer = () => execFileSync(X_PROBE, ['pointer']).toString().trim().split(' ').map(Number);
const framesDecoded = (page) => page.evaluate(async () => {
  if (!jsPC) return 0;
  let n = 0;
  (await jsPC.getStats()).forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'video') n = r.framesDecoded || 0; });
  return n;
});

describe('the page\'s own viewer against our host', { skip }, () => {
  it('plays the host\'s video, reports to it, drives its input, and redials it after a restart', async () => {
    const code = 'N7TQ4K';
    let host = startHost(code, 1);
    await eventually(() => host.out.includes(`[harness] autohost: sharing under code ${code}`), 120_000, 'the host to share');

    const { page, close } = await openPage(browser, url, {
      clock: false,
      script: { engine_status: { value: { ...ENGINE_LINUX, signal_url: signalUrl } } },
    });
    try {
      await page.click('#segViewer');
      await page.evaluate((c) => viewerInputs.forEach((cell, i) => { cell.value = c[i]; }), code);
      await page.click('#connectBtn');
      await eventually(() => page.evaluate(() => inSession), 120_000, 'the session');
      await eventually(async () => (await framesDecoded(page)) > 10, 60_000, 'decoded frames');
      assert.ok((await vlogLines(page)).includes('path = native <video> (browser RTCPeerConnection)'));
      assert.equal(await page.evaluate(() => video.videoWidth > 0 && !video.hidden), true);

      // The receive reports ("n") reach the host: its rate control reads the page's frame rate. Any
      // rate above nothing shows that: on a loaded machine a host held at its lowest target may
      // get one picture through every two seconds, its key frames, and the page reports 0.5.
      const reportedRates = () => [...host.out.matchAll(/rx_fps=(\d+\.\d)/g)].map((m) => Number(m[1]));
      await eventually(() => reportedRates().some((fps) => fps > 0), 60_000, 'a rate-control line with the page\'s frame rate');

      // Mouse and keys with Control on. A window of the test's own takes the typing and the click.
      const [, , width, height] = pointer();
      const probe = start(X_PROBE, ['window', String(Math.round(width * 0.5) - 100), String(Math.round(height * 0.5) - 100), '200', '200'], {}, 'x_probe');
      await eventually(() => probe.out.includes('ready'), 20_000, 'the test window');
      await page.evaluate(() => { control.checked = true; control.dispatchEvent(new Event('change')); video.focus(); });
      const at = (fx, fy) => page.evaluate(([x, y]) => {
        const c = contentRect(video);
        return [c.left + x * c.width, c.top + y * c.height];
      }, [fx, fy]);
      let [px, py] = await at(0.25, 0.75);
      await page.mouse.move(px, py);
      await eventually(() => {
        const [x, y] = pointer();
        return Math.abs(x - width * 0.25) <= 2 && Math.abs(y - height * 0.75) <= 2;
      }, 20_000, 'the X pointer at a quarter across and three quarters down');
      [px, py] = await at(0.5, 0.5);
      await page.mouse.move(px, py);
      await eventually(() => {
        const [x, y] = pointer();
        return Math.abs(x - width * 0.5) <= 2 && Math.abs(y - height * 0.5) <= 2;
      }, 20_000, 'the X pointer in the middle');
      await page.mouse.down();
      await page.mouse.up();
      await eventually(() => /button 1 /.test(probe.out), 20_000, 'the click in the test window');
      await page.keyboard.type('Hi5');
      await page.keyboard.press('Enter');
      const typed = () => probe.out.split('\n').filter((l) => l.startsWith('key ')).map((l) => l.split(' ')[1]);
      await eventually(() => typed().includes('Return'), 20_000, 'the typing');
      const keys = typed().filter((k) => !k.startsWith('Shift'));
      assert.deepEqual(keys, ['H', 'i', '5', 'Return'], probe.out);
      probe.stdin.end();

      // The host goes and comes back under the same code; the page redials it.
      await page.evaluate(() => startNativeSupervisor());
      const firstPc = await page.evaluateHandle(() => jsPC);
      await stopChild(host);
      await eventually(() => page.evaluate(() => window.__fake.pending.some((p) => p.name === 'redial_my_device')), 60_000,
        'the supervisor to redial');
      assert.equal(await page.evaluate(() => linkState), 'reconnecting');
      host = startHost(code, 2);
      await eventually(() => host.out.includes(`[harness] autohost: sharing under code ${code}`), 120_000, 'the host to share again');
      // The back end's part of the redial: a rendezvous for the same code, answered by the page.
      await page.evaluate(([u, c]) => {
        const ws = new WebSocket(u);
        let ice = null;
        let offer = null;
        ws.onopen = () => ws.send(JSON.stringify({ type: 'hello', role: 'viewer', code: c }));
        ws.onmessage = (ev) => {
          const m = JSON.parse(ev.data);
          if (m.type === 'config') ice = m.ice_servers || [];
          if (m.type === 'offer') offer = m.sdp;
          if (ice && offer) {
            window.__fake.settle('redial_my_device', { value: { ice_servers: ice, offer } });
            ice = null;
            offer = null;
            const waitAnswer = setInterval(() => {
              const p = window.__fake.pending.find((x) => x.name === 'connect_my_device_answer');
              if (!p) return;
              clearInterval(waitAnswer);
              ws.send(JSON.stringify({ type: 'answer', sdp: p.args.sdp }));
              window.__fake.settle('connect_my_device_answer', { value: null });
            }, 50);
          }
        };
      }, [signalUrl, code]);
      await eventually(async () => (await vlogLines(page)).some((l) => /^redial: restored on attempt \d+$/.test(l)), 120_000, 'the redial');
      assert.equal(await page.evaluate((old) => jsPC !== old, firstPc), true, 'a new peer connection');
      await eventually(async () => (await framesDecoded(page)) > 10, 60_000, 'frames after the redial');
      await eventually(() => page.evaluate(() => linkState === 'live'), 30_000, 'the overlay to go');
      assert.equal(await page.evaluate(() => document.getElementById('linkState').hidden), true);
    } catch (e) {
      // What the host said shows which side a failed wait stopped on.
      console.log(`the host's output, last 120 lines:\n${host.out.split('\n').slice(-120).join('\n')}`);
      throw e;
    } finally {
      await close();
    }
  });
});
