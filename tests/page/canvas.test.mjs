// The canvas path: pulling pictures with take_frame, drawing them, the statistics tick and the
// link-state card.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, settle, calls, text, visible, vlogLines, makeJpegs, ENGINE_LINUX } from './harness.mjs';

let jpeg720, jpeg800;
const suite = pageSuite({ ready: async (browser) => { [jpeg720, jpeg800] = await makeJpegs(browser, [[1280, 720], [1280, 800]]); } });

const resumed = { engine_status: { value: { ...ENGINE_LINUX, session_active: true } } };
const pulls = async (page) => (await calls(page, 'take_frame')).length;
const status = async (page) => [await text(page, '#statusText'), await page.getAttribute('#statusPill', 'data-state')];
const waitDraws = (page, n) => page.waitForFunction((k) => jsDraws >= k, n, { timeout: 20_000 });

describe('pull loop', () => {
  it('an empty slot pauses 3 ms before the next pull; nothing is drawn and the spinner stays', async () => {
    const { page, close } = await suite.open({ script: { viewer_connect_signal: { value: null } } });
    try {
      await page.evaluate(() => { enterSession(canvas); startCanvasPull(); });
      await settle(page);
      assert.equal(await pulls(page), 1);
      await page.clock.runFor(2);
      assert.equal(await pulls(page), 1);
      await page.clock.runFor(1);
      assert.equal(await pulls(page), 2);
      await page.evaluate(() => startCanvasPull()); // a second start does not add a loop
      await page.clock.runFor(3);
      assert.equal(await pulls(page), 3);
      assert.equal(await page.evaluate(() => jsDraws), 0);
      assert.ok(await visible(page, '#waitframe'));
    } finally {
      await close();
    }
  });

  it('four time-outs in a row then an answer keep the page; time-outs are logged at the first and every 30th', async () => {
    // 30 time-outs in runs of four, each run ended by an answer.
    const frames = [];
    for (let i = 0; i < 30; i++) {
      frames.push('timeout');
      if (i % 4 === 3) frames.push('empty');
    }
    const { page, close, logs } = await suite.open({ script: resumed, frames });
    try {
      await settle(page);
      // The first pull goes out at boot, a fraction of a millisecond after the test's clock starts.
      await page.clock.runFor(3_500);
      assert.equal(await page.evaluate(() => [ipcTimeouts, consecTimeouts].join()), '3,3');
      await page.clock.runFor(1_000);
      assert.equal(await page.evaluate(() => [ipcTimeouts, consecTimeouts].join()), '4,0');
      await page.clock.runFor(40_000);
      assert.equal(await page.evaluate(() => ipcTimeouts), 30);
      const lines = (await vlogLines(page)).filter((l) => l.startsWith('take_frame ipc timeout'));
      assert.deepEqual(lines, ['take_frame ipc timeout #1 — pull loop kept alive', 'take_frame ipc timeout #30 — pull loop kept alive']);
      assert.ok(!logs.some((l) => l.includes('wedged')));
      assert.ok(await page.evaluate(() => canvasPull));
    } finally {
      await close();
    }
  });

  it('five time-outs in a row log the wedge and reload the page', async () => {
    const { page, close, logs } = await suite.open({ script: resumed, frames: Array(5).fill('timeout') });
    try {
      await settle(page);
      await page.evaluate(() => { window.beforeReload = true; });
      const reloaded = page.waitForEvent('load', { timeout: 20_000 });
      await page.clock.runFor(4_500);
      assert.ok(await page.evaluate(() => window.beforeReload === true), 'not yet reloaded');
      await page.clock.runFor(1_000);
      await reloaded;
      assert.ok(logs.includes('[viewer] ipc channel wedged (5 consecutive timeouts) — self-reloading UI'));
      assert.equal(await page.evaluate(() => window.beforeReload), undefined);
    } finally {
      await close();
    }
  });

  it('a picture that cannot be decoded is skipped with a log line; the resumed session still reaches the stage', async () => {
    const { page, close } = await suite.open({ script: resumed, frames: [btoa('not a jpeg at all')] });
    try {
      await page.waitForFunction(() => window.__fake.named('viewer_log').some((c) => c.args.line.startsWith('frame decode failed')), null, { timeout: 20_000 });
      const line = (await vlogLines(page)).find((l) => l.startsWith('frame decode failed'));
      assert.match(line, /^frame decode failed — skipped, pipeline kept alive \(.+\)$/);
      assert.ok(await visible(page, '#stage'));
      assert.ok(await visible(page, '#screen-canvas'));
      assert.ok(await visible(page, '#waitframe'), 'no picture drawn yet');
      assert.equal(await page.evaluate(() => [jsDraws, lastFrameMs].join()), '0,0');
      await page.clock.runFor(10);
      assert.ok(await page.evaluate(() => canvasPull), 'the loop goes on');
    } finally {
      await close();
    }
  });

  it('draws pictures, resizes the canvas only when the picture size changes, and logs the draw rate', async () => {
    const { page, close } = await suite.open({ script: resumed, frames: [] });
    try {
      await page.evaluate(() => {
        window.sizeWrites = 0;
        for (const prop of ['width', 'height']) {
          const own = Object.getOwnPropertyDescriptor(HTMLCanvasElement.prototype, prop);
          Object.defineProperty(canvas, prop, { configurable: true, get() { return own.get.call(this); },
            set(v) { window.sizeWrites++; own.set.call(this, v); } });
        }
      });
      await page.evaluate((f) => window.__fake.frames.push(f), jpeg720);
      await page.clock.runFor(3);
      await waitDraws(page, 1);
      assert.deepEqual(await page.evaluate(() => [canvas.width, canvas.height, window.sizeWrites]), [1280, 720, 0]);
      assert.equal(await page.evaluate(() => getComputedStyle(waitframe).display), 'none');
      assert.ok(await visible(page, '#stage'));
      const pixel = await page.evaluate(() => Array.from(ctx.getImageData(640, 360, 1, 1).data.slice(0, 3)));
      assert.ok(pixel[0] > 200 && pixel[2] < 80, `the picture is drawn (${pixel})`);
      await page.evaluate((f) => window.__fake.frames.push(f, f), jpeg800);
      await page.clock.runFor(3);
      await waitDraws(page, 2);
      await page.clock.runFor(3);
      await waitDraws(page, 3);
      const [w, h, writes] = await page.evaluate(() => [canvas.width, canvas.height, window.sizeWrites]);
      assert.deepEqual([w, h], [1280, 800]);
      assert.ok(writes >= 1 && writes <= 2, `one resize for the new size (${writes} writes)`);
      await page.clock.runFor(30_000);
      assert.ok((await vlogLines(page)).includes('js draws/30s=3'));
      assert.equal(await page.evaluate(() => jsDraws), 0);
    } finally {
      await close();
    }
  });
});

describe('statistics tick', () => {
  it('the session clock counts from entering the stage', async () => {
    const { page, close } = await suite.open();
    try {
      const formats = await page.evaluate(() => [5_000, 723_000, 3_723_000, 59_999, 0].map(fmtElapsed));
      assert.deepEqual(formats, ['0:05', '12:03', '1:02:03', '0:59', '0:00']);
      await page.clock.runFor(1000);
      assert.equal(await text(page, '#elapsed'), '0:00');
      await page.evaluate(() => enterSession(canvas));
      await page.clock.runFor(5_000);
      assert.equal(await text(page, '#elapsed'), '0:05');
    } finally {
      await close();
    }
  });

  it('the HUD shows the last second\'s cadence and toggles with a click on the clock', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(() => enterSession(canvas));
      assert.equal(await visible(page, '#statsWrap'), false);
      await page.click('#elapsedWrap');
      assert.ok(await visible(page, '#statsWrap'));
      assert.ok(await visible(page, '#statsSep'));
      await page.evaluate(() => markFrame());
      await page.evaluate(() => updateStats());
      assert.equal(await text(page, '#stats'), '— fps', 'one frame is no cadence');
      await page.clock.runFor(1_100);
      for (let i = 0; i < 30; i++) {
        await page.evaluate(() => markFrame());
        await page.clock.runFor(33);
      }
      await page.evaluate(() => updateStats());
      assert.equal(await text(page, '#stats'), '30 fps · 33ms · max 33ms');
      await page.clock.runFor(2_000);
      assert.equal(await text(page, '#stats'), '— fps');
      await page.click('#elapsedWrap');
      assert.equal(await visible(page, '#statsWrap'), false);
      assert.equal(await visible(page, '#statsSep'), false);
    } finally {
      await close();
    }
  });
});

describe('link-state card', () => {
  async function inSessionPage() {
    const s = await suite.open();
    await s.page.evaluate(() => enterSession(canvas));
    return s;
  }
  const emit = (page, name) => page.evaluate((n) => window.__fake.emit(n), name);

  it('link-lost shows "Reconnecting" with the time since the drop; link-restored takes it down', async () => {
    const { page, close } = await inSessionPage();
    try {
      await emit(page, 'link-lost');
      assert.ok(await visible(page, '#linkState'));
      assert.equal(await page.$eval('#linkState', (e) => e.classList.contains('lost')), false);
      assert.equal(await text(page, '#linkStateTitle'), 'Reconnecting…');
      assert.equal(await text(page, '#linkStateSub'), 'The connection dropped just now. The picture below is frozen, not live.');
      assert.equal(await visible(page, '#linkStateClose'), false);
      assert.equal(await visible(page, '#waitframe'), false);
      assert.ok(await page.$eval('#screen-canvas', (e) => e.classList.contains('stale')));
      await page.waitForFunction(() => getComputedStyle(canvas).filter === 'grayscale(0.85) brightness(0.45)', null, { timeout: 10_000 });
      assert.deepEqual(await status(page), ['Reconnecting', 'error']);
      await page.clock.runFor(1_000);
      assert.match(await text(page, '#linkStateSub'), /dropped just now/);
      await page.clock.runFor(500);
      await page.evaluate(() => renderLinkState());
      assert.match(await text(page, '#linkStateSub'), /dropped 2s ago/);
      await page.clock.runFor(1_500);
      assert.equal(await text(page, '#linkStateSub'), 'The connection dropped 3s ago. The picture below is frozen, not live.');
      await emit(page, 'link-restored');
      assert.equal(await visible(page, '#linkState'), false);
      assert.equal(await page.$eval('#screen-canvas', (e) => e.classList.contains('stale')), false);
      assert.deepEqual(await status(page), ['Live · viewing', 'live']);
      assert.deepEqual((await vlogLines(page)).filter((l) => l.startsWith('link state')), ['link state -> reconnecting', 'link state -> live']);
    } finally {
      await close();
    }
  });

  const lostCases = [
    ['reconnect-needs-auth', 'Reconnect needs a fresh 2FA code — reconnect from My devices'],
    ['reconnect-gave-up', 'Connection lost — the other computer is unreachable'],
  ];
  for (const [event, statusText] of lostCases) {
    it(`${event} leaves the lost card with its reason in the status`, async () => {
      const { page, close } = await inSessionPage();
      try {
        await emit(page, 'link-lost');
        await page.clock.runFor(1_000);
        await emit(page, event);
        assert.ok(await page.$eval('#linkState', (e) => e.classList.contains('lost')));
        assert.equal(await text(page, '#linkStateTitle'), 'Connection lost');
        assert.equal(await text(page, '#linkStateSub'), "Couldn't reach the other computer.");
        assert.ok(await visible(page, '#linkStateClose'));
        assert.deepEqual(await status(page), [statusText, 'error']);
        await page.clock.runFor(5_000);
        assert.deepEqual(await status(page), [statusText, 'error'], 'the refresh keeps the reason');
      } finally {
        await close();
      }
    });
  }

  it('the lost card names the age of the last picture, shows a detail as text, and Close session goes home', async () => {
    const { page, close } = await inSessionPage();
    try {
      await page.evaluate(() => markFrame());
      await page.clock.runFor(42_000);
      await page.evaluate(() => showLinkState('lost'));
      assert.equal(await text(page, '#linkStateSub'), "Couldn't reach the other computer — last screen update 42s ago.");
      await page.evaluate(() => showLinkState('lost', '<b>The other computer went to sleep.</b>'));
      assert.equal(await text(page, '#linkStateSub'), '<b>The other computer went to sleep.</b>');
      assert.equal(await page.$$eval('#linkStateSub *', (e) => e.length), 0);
      const stops = (await calls(page, 'net_stop')).length;
      await page.click('#linkStateClose');
      await settle(page);
      assert.ok((await calls(page, 'net_stop')).length > stops);
      assert.ok(await visible(page, '#paneIntro'));
      assert.equal(await visible(page, '#linkState'), false);
      assert.deepEqual(await status(page), ['Ready', 'idle']);
      assert.equal(await page.evaluate(() => [linkState, linkTimer].join()), 'live,');
    } finally {
      await close();
    }
  });

  it('events without a session on the stage are ignored; a running redial keeps the card up', async () => {
    const { page, close } = await suite.open();
    try {
      await emit(page, 'link-lost');
      assert.equal(await visible(page, '#linkState'), false);
      assert.deepEqual(await status(page), ['Ready', 'idle']);
      await page.evaluate(() => enterSession(canvas));
      await emit(page, 'link-lost');
      await page.evaluate(() => { redialing = true; });
      await emit(page, 'link-restored');
      assert.ok(await visible(page, '#linkState'));
      await page.evaluate(() => { redialing = false; });
      await emit(page, 'link-restored');
      assert.equal(await visible(page, '#linkState'), false);
    } finally {
      await close();
    }
  });
});

// The back end decodes and says for every hello of the host whether the host plays the viewer's
// input ("host-control"), before or after the reply of the connect command.
describe('view only (the back end\'s "host-control")', () => {
  // Each flow the back end decodes, with its connect command held until the test settles it.
  const flows = [
    ['by code', 'viewer_connect_signal', async (page) => {
      await page.click('#segViewer');
      await page.evaluate(() => viewerInputs.forEach((cell, i) => { cell.value = 'K7M2QP'[i]; }));
      await page.click('#connectBtn');
    }],
    ['manual', 'viewer_connect', async (page) => {
      await page.click('#adv summary');
      await page.click('#beViewerManual');
      await page.fill('#offer', 'v=0 offer');
      await page.click('#act');
    }],
    ['own device', 'connect_my_device', (page) => page.evaluate(() => {
      openDeviceSession({ device_id: 'd1', paired: true }, '').catch(() => {});
    })],
  ];
  const emitControl = (page, allowed) => page.evaluate((a) => window.__fake.emit('host-control', { allowed: a }), allowed);
  const controlState = (page) => page.evaluate(() => ({
    checked: control.checked, disabled: control.disabled, note: !document.getElementById('viewOnlyNote').hidden,
    controllable: canvas.classList.contains('controllable'),
  }));
  const inputCalls = async (page) => {
    let n = 0;
    for (const name of ['send_mouse', 'send_key', 'send_text', 'send_scroll']) n += (await calls(page, name)).length;
    return n;
  };
  // Keys, a click and a wheel turn on the picture.
  async function drive(page) {
    await page.keyboard.press('Enter');
    await page.keyboard.type('q');
    const box = await page.locator('#screen-canvas').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    await page.evaluate(() => canvas.dispatchEvent(new WheelEvent('wheel', { deltaY: 3, deltaMode: 1, bubbles: true, cancelable: true })));
    await page.clock.runFor(20);
  }
  const LOCKED = { checked: false, disabled: true, note: true, controllable: false };
  const FREE = { checked: false, disabled: false, note: false, controllable: false };

  for (const [flow, command, connect] of flows) {
    it(`${flow}: "allowed: false" unticks and locks Control and forwards nothing; "allowed: true" frees it; Disconnect clears it`, async () => {
      const { page, close } = await suite.open({ noPeerConnection: true, frames: [jpeg720] });
      try {
        await connect(page);
        await settle(page);
        assert.equal((await calls(page, command)).length, 1);
        await emitControl(page, false); // before the reply
        await page.evaluate((c) => window.__fake.settle(c, { value: c === 'viewer_connect' ? 'v=0 answer' : null }), command);
        await settle(page);
        await page.clock.runFor(3);
        await waitDraws(page, 1);
        assert.ok(await visible(page, '#stage'));
        assert.deepEqual(await controlState(page), LOCKED);
        assert.ok(await visible(page, '#viewOnlyNote'));
        assert.equal(await text(page, '#viewOnlyNote'), 'View only — the other computer did not allow control.');
        assert.equal(await page.evaluate(() => document.getElementById('controlWrap').nextElementSibling.id), 'viewOnlyNote', 'beside Control');

        await page.click('#controlWrap', { force: true }); // a user's click on the locked switch
        assert.deepEqual(await controlState(page), LOCKED, 'the switch does not move');
        await page.evaluate(() => { control.checked = true; control.dispatchEvent(new Event('change')); });
        assert.deepEqual(await controlState(page), LOCKED, 'a tick by a script is undone');
        await page.evaluate(() => { control.checked = true; canvas.focus(); }); // and one that nothing hears
        await drive(page);
        assert.equal(await inputCalls(page), 0, 'nothing is forwarded while view only, even with the box ticked');
        await page.evaluate(() => { control.checked = false; });

        await emitControl(page, true);
        assert.deepEqual(await controlState(page), FREE, 'control allowed again: free, still unticked');
        await page.click('#controlWrap');
        assert.deepEqual(await controlState(page), { checked: true, disabled: false, note: false, controllable: true });
        await page.evaluate(() => canvas.focus());
        await drive(page);
        assert.ok((await calls(page, 'send_key')).length >= 2, 'Control works again');
        assert.ok((await calls(page, 'send_mouse')).length >= 2);

        await emitControl(page, false); // a later hello withdraws it while ticked
        assert.deepEqual(await controlState(page), LOCKED);
        const before = await inputCalls(page);
        await drive(page);
        assert.equal(await inputCalls(page), before);

        await page.click('#stop');
        await settle(page);
        assert.ok(await visible(page, '#paneIntro'));
        assert.deepEqual(await controlState(page), FREE, 'the next session starts with Control free and no note');
      } finally {
        await close();
      }
    });
  }

  it('the note beside Control leaves the whole bar in a window of the default size', async () => {
    const { page, close } = await suite.open({ noPeerConnection: true, frames: [jpeg720] });
    try {
      await page.setViewportSize({ width: 980, height: 680 }); // the program's window at its first start
      await flows[0][2](page);
      await settle(page);
      await emitControl(page, false);
      await page.evaluate(() => window.__fake.settle('viewer_connect_signal', { value: null }));
      await settle(page);
      await page.evaluate(() => { fsBtn.hidden = false; }); // as in the program's window
      assert.ok(await visible(page, '#viewOnlyNote'));
      const cut = await page.evaluate(() => [...document.querySelectorAll('.topbar *')]
        .filter((e) => e.getClientRects().length && e.getBoundingClientRect().right > innerWidth)
        .map((e) => e.id || e.className || e.tagName));
      assert.deepEqual(cut, [], 'nothing of the bar lies beyond the window');
      assert.ok(await visible(page, '#statusPill'));
    } finally {
      await close();
    }
  });

  it('a new connect starts free although the last word of an ended attempt was view only', async () => {
    const { page, close } = await suite.open({ noPeerConnection: true });
    try {
      await flows[0][2](page);
      await settle(page);
      await emitControl(page, false);
      await page.evaluate(() => window.__fake.settle('viewer_connect_signal', { error: 'peer-gone' }));
      await settle(page);
      assert.equal(await text(page, '#viewerSub'), 'peer-gone');
      await page.click('#connectBtn');
      await settle(page);
      await page.evaluate(() => window.__fake.settle('viewer_connect_signal', { value: null }));
      await settle(page);
      assert.ok(await visible(page, '#stage'));
      assert.deepEqual(await controlState(page), FREE);
      assert.equal(await visible(page, '#viewOnlyNote'), false);
    } finally {
      await close();
    }
  });
});
