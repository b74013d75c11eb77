// The connection flows that the back end carries: host and viewer by code, the manual offer and
// answer, ending a session, and how the back end's error texts reach the user.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, settle, calls, text, visible, vlogLines } from './harness.mjs';

const suite = pageSuite();

const fake = (page, fn, arg) => page.evaluate(fn, arg);
const status = async (page) => [await text(page, '#statusText'), await page.getAttribute('#statusPill', 'data-state')];
const hasErr = (page, sel) => page.$eval(sel, (e) => e.classList.contains('err'));

async function typeCode(page, code) {
  await page.click('#segViewer');
  await page.clock.runFor(20);
  await page.keyboard.type(code);
}

describe('host by code', () => {
  it('waits with the code shown, then reports the viewer watching', async () => {
    const { page, close } = await suite.open();
    try {
      await page.click('#segHost');
      await settle(page);
      const code = await page.evaluate(() => currentCode);
      assert.match(code, /^[A-Z2-9]{6}$/);
      const sent = await calls(page, 'host_start_signal');
      assert.deepEqual(sent.map((c) => c.args), [{ code }]);
      assert.equal(await page.$$eval('#hostCells .cell', (c) => c.map((x) => x.textContent).join('')), code);
      assert.ok(await visible(page, '#hostBeam'));
      assert.ok(await visible(page, '#hostStop'));
      assert.equal(await text(page, '#hostSub'), 'Waiting for the other machine to enter this code…');
      assert.deepEqual(await status(page), ['Waiting for viewer', 'waiting']);
      await fake(page, () => window.__fake.settle('host_start_signal', { value: null }));
      await settle(page);
      assert.equal(await visible(page, '#hostBeam'), false);
      assert.ok(await visible(page, '#hostStop'));
      assert.equal(await text(page, '#hostSub'), 'Connected — the viewer is watching your screen.');
      assert.deepEqual(await status(page), ['Live · sharing', 'live']);
      assert.equal(await visible(page, '#stage'), false, 'a host never uses the stage');
    } finally {
      await close();
    }
  });

  // Every text but "cancelled" is shown as the back end gave it, including texts that only the
  // own-device flows treat specially.
  const errors = [
    ['cancelled', 'Cancelled.'],
    ['timed out waiting for the viewer to connect', 'timed out waiting for the viewer to connect'],
    ["Screen capture isn't available. It needs Windows 10 (1903+) or Windows 11.", "Screen capture isn't available. It needs Windows 10 (1903+) or Windows 11."],
    ['Cancelled', 'Cancelled'],
    ['code refused: 2FA required', 'code refused: 2FA required'],
    ['no reconnect target (disconnected on purpose?)', 'no reconnect target (disconnected on purpose?)'],
    ['<b>peer-gone</b>', '<b>peer-gone</b>'],
    // The person's Cancel, a failure of the desktop, and the desktop ending the sharing while the code waited.
    ['Screen sharing was not allowed.', 'Screen sharing was not allowed.'],
    ['Screen sharing failed: the desktop could not start it.', 'Screen sharing failed: the desktop could not start it.'],
    ['Screen sharing was stopped on this computer.', 'Screen sharing was stopped on this computer.'],
  ];
  const CODE_PARTS = ['#hostLead', '#copyCode', '#hostStop', '#hostBeam'];
  it('a failure shows the error in red and "Not connected", keeps nothing of the dead code, and Share starts afresh', async () => {
    const { page, close } = await suite.open();
    try {
      let previous = null;
      for (const [reason, shown] of errors) {
        // Each round starts from the pane the previous failure left: Share must give a full new code.
        await page.click('#segHost');
        await settle(page);
        const code = await page.evaluate(() => currentCode);
        assert.match(code, /^[A-Z2-9]{6}$/);
        assert.notEqual(code, previous, reason);
        assert.deepEqual((await calls(page, 'host_start_signal')).at(-1).args, { code });
        assert.equal(await page.$$eval('#hostCells .cell', (c) => c.map((x) => x.textContent).join('')), code);
        for (const part of CODE_PARTS) assert.ok(await visible(page, part), `${reason}: ${part} for the new code`);
        assert.equal(await hasErr(page, '#hostSub'), false);
        assert.deepEqual(await status(page), ['Waiting for viewer', 'waiting']);
        previous = code;

        await fake(page, (r) => window.__fake.settle('host_start_signal', { error: r }), reason);
        await settle(page);
        assert.equal(await text(page, '#hostSub'), shown, reason);
        assert.ok(await hasErr(page, '#hostSub'));
        assert.equal(await page.$$eval('#hostSub *', (e) => e.length), 0, 'the reason is text, not markup');
        assert.deepEqual(await status(page), ['Not connected', 'error']);
        assert.ok(await visible(page, '#paneHost'), 'the reason stays in view');
        assert.equal(await page.$$eval('#hostCells .cell', (c) => c.length), 0, `${reason}: no cells of the dead code`);
        for (const part of CODE_PARTS) assert.equal(await visible(page, part), false, `${reason}: ${part}`);
        assert.equal(await page.evaluate(() => currentCode), null);
        await page.evaluate(() => copyCode.click());
        assert.equal(await page.evaluate(() => window.__fake.clipboard), null, 'nothing of the dead code can be copied');
      }
      assert.equal(await page.isDisabled('#segHost'), false);
    } finally {
      await close();
    }
  });

  it('Disconnect while waiting cancels and goes home with "Ready"; the late "cancelled" changes nothing', async () => {
    const { page, close } = await suite.open();
    try {
      await page.click('#segHost');
      await settle(page);
      await page.click('#hostStop');
      await settle(page);
      assert.ok((await calls(page, 'net_stop')).length >= 1);
      await fake(page, () => window.__fake.settle('host_start_signal', { error: 'cancelled' }));
      await settle(page);
      assert.ok(await visible(page, '#paneIntro'));
      assert.deepEqual(await status(page), ['Ready', 'idle']);
      assert.equal(await page.evaluate(() => [role, currentCode, inSession].join()), ',,false');
      assert.equal(await visible(page, '#hostStop'), false);
    } finally {
      await close();
    }
  });

  // The back end says "control-ended" when a session this machine hosts closes without the
  // user's own stop. The code was for that one viewer: the pane says so and offers a new share,
  // and nothing is hosted again until the user asks.
  it('the viewer leaving a code session: the pane says so, the code is spent, and Share makes a new one', async () => {
    const { page, close } = await suite.open();
    try {
      await page.click('#segHost');
      await settle(page);
      const first = await page.evaluate(() => currentCode);
      await fake(page, () => window.__fake.settle('host_start_signal', { value: null }));
      await settle(page);
      assert.deepEqual(await status(page), ['Live · sharing', 'live']);

      await fake(page, () => window.__fake.emit('control-ended', null));
      await settle(page);
      assert.equal(await text(page, '#hostSub'), 'The viewer has left. Choose “Share my screen” for a new code.');
      assert.equal(await hasErr(page, '#hostSub'), false);
      assert.deepEqual(await status(page), ['Viewer left', 'idle']);
      assert.ok(await visible(page, '#paneHost'));
      assert.equal(await page.$$eval('#hostCells .cell', (c) => c.length), 0, 'the spent code is not shown');
      for (const gone of ['#hostLead', '#copyCode', '#hostStop', '#hostBeam']) assert.equal(await visible(page, gone), false, gone);
      assert.equal(await page.evaluate(() => [role, currentCode].join()), ',');
      assert.equal((await calls(page, 'host_start_signal')).length, 1, 'the code is not hosted again');
      assert.equal((await calls(page, 'net_stop')).length, 0);

      await page.click('#segHost');
      await settle(page);
      const sent = await calls(page, 'host_start_signal');
      assert.equal(sent.length, 2);
      const second = await page.evaluate(() => currentCode);
      assert.notEqual(second, first);
      assert.deepEqual(sent[1].args, { code: second });
      assert.equal(await page.$$eval('#hostCells .cell', (c) => c.map((x) => x.textContent).join('')), second);
      for (const shown of ['#hostLead', '#copyCode', '#hostStop', '#hostBeam']) assert.ok(await visible(page, shown), shown);
      assert.equal(await text(page, '#hostSub'), 'Waiting for the other machine to enter this code…');
      assert.deepEqual(await status(page), ['Waiting for viewer', 'waiting']);
    } finally {
      await close();
    }
  });

  // "control-ended" also ends the own-device banner; where no hosted session is live it changes
  // nothing else.
  it('"control-ended" with no hosted session live leaves the pane as it is', async () => {
    const { page, close } = await suite.open();
    try {
      const shown = async () => [await text(page, '#hostSub'), ...(await status(page)), await visible(page, '#paneIntro')];
      await page.click('#segHost');
      await settle(page);
      const waiting = await shown();
      await fake(page, () => window.__fake.emit('control-ended', null));
      await settle(page);
      assert.deepEqual(await shown(), waiting, 'still waiting for a viewer');

      await fake(page, () => window.__fake.settle('host_start_signal', { value: null }));
      await settle(page);
      await page.click('#hostStop');
      await settle(page);
      const home = await shown();
      assert.deepEqual(home.slice(1), ['Ready', 'idle', true]);
      await fake(page, () => window.__fake.emit('control-ended', null));
      await settle(page);
      assert.deepEqual(await shown(), home, 'after the user\'s own stop');
    } finally {
      await close();
    }
  });

  // "control-not-allowed" comes shortly after the session's media start, which can be just before
  // or just after the reply of host_start_signal.
  for (const order of ['before', 'after']) {
    it(`view only here, said ${order} the reply: the line shows under the host line until the viewer leaves`, async () => {
      const { page, close } = await suite.open();
      try {
        const notAllowed = () => fake(page, () => window.__fake.emit('control-not-allowed', null));
        await page.click('#segHost');
        await settle(page);
        assert.equal(await visible(page, '#hostViewOnly'), false);
        if (order === 'before') await notAllowed();
        await fake(page, () => window.__fake.settle('host_start_signal', { value: null }));
        await settle(page);
        if (order === 'after') await notAllowed();
        assert.equal(await text(page, '#hostSub'), 'Connected — the viewer is watching your screen.');
        assert.ok(await visible(page, '#hostViewOnly'));
        assert.equal(await text(page, '#hostViewOnly'), 'View only: control of this computer was not allowed.');
        assert.equal(await page.evaluate(() => hostSub.nextElementSibling.id), 'hostViewOnly', 'right under the host line');
        assert.deepEqual(await status(page), ['Live · sharing', 'live']);
        assert.equal(await visible(page, '#controlBanner'), false, 'the banner is the own-device flow\'s');

        await fake(page, () => window.__fake.emit('control-ended', null));
        await settle(page);
        assert.equal(await text(page, '#hostSub'), 'The viewer has left. Choose “Share my screen” for a new code.');
        assert.equal(await visible(page, '#hostViewOnly'), false, 'gone with the session');
        await notAllowed();
        assert.equal(await visible(page, '#hostViewOnly'), false, 'a late word for a session that ended');
        assert.equal(await visible(page, '#controlBanner'), false);
      } finally {
        await close();
      }
    });
  }

  it('the view-only line goes with the user\'s stop, a new share and a failed start, and never shows while nothing is hosted', async () => {
    const { page, close } = await suite.open();
    try {
      const notAllowed = () => fake(page, () => window.__fake.emit('control-not-allowed', null));
      const lineShown = () => page.evaluate(() => !hostViewOnly.hidden || !sigViewOnly.hidden || !document.getElementById('controlBanner').hidden);
      const liveViewOnly = async () => {
        await page.click('#segHost');
        await settle(page);
        await fake(page, () => window.__fake.settle('host_start_signal', { value: null }));
        await settle(page);
        await notAllowed();
        assert.ok(await visible(page, '#hostViewOnly'));
      };

      await liveViewOnly();
      await page.click('#hostStop');
      await settle(page);
      assert.ok(await visible(page, '#paneIntro'));
      assert.equal(await lineShown(), false, 'after the stop');
      await notAllowed();
      assert.equal(await lineShown(), false, 'on the home screen');

      await liveViewOnly();
      await page.click('#segHost');
      await settle(page);
      assert.equal(await text(page, '#hostSub'), 'Waiting for the other machine to enter this code…');
      assert.equal(await lineShown(), false, 'a new share starts without it');

      await notAllowed(); // the new code's session, just before its start fails
      await fake(page, () => window.__fake.settle('host_start_signal', { error: 'Screen sharing failed: the desktop could not start it.' }));
      await settle(page);
      assert.equal(await lineShown(), false, 'after a failed start');

      await page.click('#segViewer');
      await settle(page);
      await notAllowed();
      assert.equal(await lineShown(), false, 'while the page is a viewer');
    } finally {
      await close();
    }
  });

  // "sharing-stopped": the desktop ended the sharing and the back end the session, as the user's
  // own stop does. The page goes where that stop leaves it and says why.
  const stoppedCases = [
    ['a live code session', async (page) => {
      await page.click('#segHost');
      await settle(page);
      await fake(page, () => window.__fake.settle('host_start_signal', { value: null }));
    }],
    ['a code session the back end spoke of just before its reply', async (page) => {
      await page.click('#segHost');
      await settle(page);
      await fake(page, () => window.__fake.emit('control-not-allowed', null));
    }],
    ['a manual session', async (page) => {
      await page.click('#adv summary');
      await page.click('#beHostManual');
    }],
  ];
  for (const [what, start] of stoppedCases) {
    it(`the desktop's Stop of ${what}: home, with the reason on the intro pane until the next action`, async () => {
      const { page, close } = await suite.open({ script: { host_start: { value: 'v=0 offer' } } });
      try {
        await start(page);
        await settle(page);
        await fake(page, () => window.__fake.emit('sharing-stopped', null));
        await settle(page);
        assert.ok(await visible(page, '#paneIntro'));
        assert.equal(await visible(page, '#paneHost'), false);
        assert.ok(await visible(page, '#introNote'));
        assert.equal(await text(page, '#introNote'), 'Screen sharing was stopped on this computer.');
        assert.deepEqual(await status(page), ['Ready', 'idle']);
        assert.deepEqual(await page.evaluate(() => [role, currentCode, hostLive]), [null, null, null]);
        for (const gone of ['#hostViewOnly', '#sigViewOnly', '#controlBanner', '#stage']) assert.equal(await visible(page, gone), false, gone);

        // A reply still on its way belongs to the ended flow.
        if ((await page.evaluate(() => window.__fake.pending.some((p) => p.name === 'host_start_signal')))) {
          await fake(page, () => window.__fake.settle('host_start_signal', { value: null }));
          await settle(page);
          assert.deepEqual(await status(page), ['Ready', 'idle']);
          assert.ok(await visible(page, '#introNote'));
        }

        await page.click('#segHost');
        await settle(page);
        assert.equal(await page.$eval('#introNote', (e) => e.hidden), true, 'the next action takes it down');
        assert.equal(await text(page, '#hostSub'), 'Waiting for the other machine to enter this code…');
        await page.click('#hostStop');
        await settle(page);
        assert.ok(await visible(page, '#paneIntro'));
        assert.equal(await visible(page, '#introNote'), false, 'not back with the next stop');
      } finally {
        await close();
      }
    });
  }

  it('"sharing-stopped" while nothing hosted is live changes nothing', async () => {
    const { page, close } = await suite.open();
    try {
      const shown = async () => [await text(page, '#hostSub'), ...(await status(page)), await visible(page, '#paneIntro'),
        await visible(page, '#paneHost'), await visible(page, '#introNote'), await page.evaluate(() => currentCode)];
      const stopped = async () => {
        const before = await shown();
        const stops = (await calls(page, 'net_stop')).length;
        await fake(page, () => window.__fake.emit('sharing-stopped', null));
        await settle(page);
        assert.deepEqual(await shown(), before);
        assert.equal((await calls(page, 'net_stop')).length, stops, 'nothing is stopped');
      };
      await stopped(); // home
      await page.click('#segHost');
      await settle(page);
      await stopped(); // a code waiting for its viewer
      await fake(page, () => window.__fake.settle('host_start_signal', { value: null }));
      await settle(page);
      await fake(page, () => window.__fake.emit('control-ended', null));
      await settle(page);
      await stopped(); // the viewer has left
    } finally {
      await close();
    }
  });

  it('a host flow started anew shows the newest flow whatever order the old answer comes in', async () => {
    const { page, close } = await suite.open();
    try {
      await page.click('#segHost');
      await settle(page);
      await page.click('#segHost');
      await settle(page);
      const newest = await page.evaluate(() => currentCode);
      const pending = await page.evaluate(() => window.__fake.pending.filter((p) => p.name === 'host_start_signal').map((p) => p.args.code));
      assert.equal(pending.length, 2);
      assert.equal(pending[1], newest);
      await fake(page, () => window.__fake.settle('host_start_signal', { error: 'cancelled' }));
      await settle(page);
      assert.deepEqual(await status(page), ['Waiting for viewer', 'waiting']);
      assert.equal(await text(page, '#hostSub'), 'Waiting for the other machine to enter this code…');
    } finally {
      await close();
    }
  });
});

// A web view without RTCPeerConnection: the back end connects, the page pulls pictures.
describe('viewer by code (back end connects, page pulls pictures)', () => {
  it('connects and enters the stage on the canvas (web view without RTCPeerConnection)', async () => {
    const { page, close } = await suite.open({ noPeerConnection: true });
    try {
      await typeCode(page, 'k7m2qp');
      await page.click('#connectBtn');
      await settle(page);
      assert.equal(await text(page, '#viewerSub'), 'Connecting…');
      assert.deepEqual(await status(page), ['Connecting', 'waiting']);
      assert.ok(await page.isDisabled('#connectBtn'));
      const sent = await calls(page, 'viewer_connect_signal');
      assert.equal(sent.length, 1);
      assert.equal(sent[0].args.code, 'K7M2QP');
      assert.ok(String(sent[0].args.frames).startsWith('__CHANNEL__:'), 'a new page channel goes with the call');
      assert.equal((await calls(page, 'take_frame')).length, 0);
      await fake(page, () => window.__fake.settle('viewer_connect_signal', { value: null }));
      await settle(page);
      assert.ok(await visible(page, '#stage'));
      assert.equal(await visible(page, '#home'), false);
      assert.ok(await visible(page, '#screen-canvas'));
      assert.equal(await visible(page, '#screen-video'), false);
      assert.ok(await visible(page, '#dockbar'));
      assert.ok(await visible(page, '#waitframe'));
      assert.deepEqual(await status(page), ['Live · viewing', 'live']);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'screen-canvas');
      assert.ok((await calls(page, 'take_frame')).length >= 1, 'the frame pull runs');
      assert.equal(await page.isDisabled('#connectBtn'), false);
      assert.ok((await vlogLines(page)).some((l) => l.startsWith('path = canvas')));
    } finally {
      await close();
    }
  });

  it('a failure keeps the pane and the code, and shows the text', async () => {
    const { page, close } = await suite.open({ noPeerConnection: true });
    try {
      await typeCode(page, 'abcdef');
      for (const [reason, shown] of [["timed out waiting for the host's offer", "timed out waiting for the host's offer"], ['cancelled', 'Cancelled.']]) {
        await page.click('#connectBtn');
        await settle(page);
        await fake(page, (r) => window.__fake.settle('viewer_connect_signal', { error: r }), reason);
        await settle(page);
        assert.equal(await text(page, '#viewerSub'), shown);
        assert.ok(await hasErr(page, '#viewerSub'));
        assert.deepEqual(await status(page), ['Not connected', 'error']);
        assert.ok(await visible(page, '#paneViewer'));
        assert.equal(await page.evaluate(() => readViewerCode()), 'ABCDEF');
        assert.equal(await page.isDisabled('#connectBtn'), false);
      }
    } finally {
      await close();
    }
  });

  it('Disconnect on the stage stops the back end and returns home in its first state', async () => {
    const { page, close } = await suite.open({ script: { viewer_connect_signal: { value: null } }, noPeerConnection: true });
    try {
      await typeCode(page, 'abcdef');
      await page.click('#connectBtn');
      await settle(page);
      await page.evaluate(() => {
        control.checked = true;
        resSel.value = '1440';
        document.getElementById('secWrap').dataset.link = 'relay';
        canvas.classList.add('controllable', 'stale');
      });
      const before = (await calls(page, 'net_stop')).length;
      await page.click('#stop');
      await settle(page);
      assert.ok((await calls(page, 'net_stop')).length >= before + 1);
      assert.ok(await visible(page, '#paneIntro'));
      assert.equal(await visible(page, '#stage'), false);
      assert.equal(await visible(page, '#dockbar'), false);
      assert.deepEqual(await status(page), ['Ready', 'idle']);
      assert.deepEqual(await page.evaluate(() => [control.checked, resSel.value, document.getElementById('secWrap').hasAttribute('data-link'),
        canvas.className, inSession, canvasPull, role]), [false, '1080', false, '', false, false, null]);
      // The pull loop ends after its pull in flight.
      const pulls = (await calls(page, 'take_frame')).length;
      await page.clock.runFor(100);
      assert.ok((await calls(page, 'take_frame')).length <= pulls + 1);
    } finally {
      await close();
    }
  });

  it('Disconnect with no role and no session still lands on the intro pane', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(() => stop());
      await settle(page);
      assert.ok(await visible(page, '#paneIntro'));
      assert.deepEqual(await status(page), ['Ready', 'idle']);
    } finally {
      await close();
    }
  });
});

describe('manual offer and answer', () => {
  it('host: makes an offer, then finishes with the trimmed answer', async () => {
    const { page, close } = await suite.open({ script: { host_start: { value: 'v=0 offer' }, host_finish: { value: null } } });
    try {
      await page.click('#adv summary');
      await page.click('#beHostManual');
      await settle(page);
      assert.equal(await text(page, '#offerLabel'), '1 · Send this offer to the viewer');
      assert.equal(await text(page, '#answerLabel'), "2 · Paste the viewer's answer here");
      assert.equal(await text(page, '#act'), 'Finish connect');
      assert.equal(await page.inputValue('#offer'), 'v=0 offer');
      assert.equal(await text(page, '#sigHint'), 'Offer ready — copy it to the viewer.');
      assert.deepEqual(await status(page), ['Waiting for viewer', 'waiting']);
      assert.ok(await visible(page, '#paneIntro'), 'the manual buttons do not change the pane');
      await page.fill('#answer', '  v=0 answer \n');
      await page.click('#act');
      await settle(page);
      assert.deepEqual((await calls(page, 'host_finish')).map((c) => c.args), [{ answer: 'v=0 answer' }]);
      assert.equal(await text(page, '#sigHint'), 'Connected.');
      assert.deepEqual(await status(page), ['Live · sharing', 'live']);
      await page.click('#copyOut');
      assert.equal(await page.evaluate(() => window.__fake.clipboard), 'v=0 offer');
    } finally {
      await close();
    }
  });

  it('host: the viewer leaving is shown in the hint', async () => {
    const { page, close } = await suite.open({ script: { host_start: { value: 'v=0 offer' }, host_finish: { value: null } } });
    try {
      await page.click('#adv summary');
      await page.click('#beHostManual');
      await settle(page);
      await page.fill('#answer', 'v=0 answer');
      await page.click('#act');
      await settle(page);
      assert.deepEqual(await status(page), ['Live · sharing', 'live']);
      await fake(page, () => window.__fake.emit('control-ended', null));
      await settle(page);
      assert.equal(await text(page, '#sigHint'), 'The viewer has left.');
      assert.deepEqual(await status(page), ['Viewer left', 'idle']);
      assert.ok(await visible(page, '#paneIntro'), 'the manual flow does not change the pane');
      assert.equal((await calls(page, 'host_start')).length, 1);
    } finally {
      await close();
    }
  });

  it('host: view only shows under the hint while the session is live and goes when the viewer leaves', async () => {
    const { page, close } = await suite.open({ script: { host_start: { value: 'v=0 offer' }, host_finish: { value: null } } });
    try {
      await page.click('#adv summary');
      await page.click('#beHostManual');
      await settle(page);
      assert.equal(await visible(page, '#sigViewOnly'), false);
      await fake(page, () => window.__fake.emit('control-not-allowed', null));
      assert.ok(await visible(page, '#sigViewOnly'));
      assert.equal(await text(page, '#sigViewOnly'), 'View only: control of this computer was not allowed.');
      assert.equal(await page.evaluate(() => sigHint.parentElement.nextElementSibling.id), 'sigViewOnly', 'under the hint');
      assert.equal(await visible(page, '#hostViewOnly'), false);
      assert.equal(await visible(page, '#controlBanner'), false);
      await page.fill('#answer', 'v=0 answer');
      await page.click('#act');
      await settle(page);
      assert.equal(await text(page, '#sigHint'), 'Connected.');
      assert.ok(await visible(page, '#sigViewOnly'), 'kept while connected');
      await fake(page, () => window.__fake.emit('control-ended', null));
      await settle(page);
      assert.equal(await text(page, '#sigHint'), 'The viewer has left.');
      assert.equal(await visible(page, '#sigViewOnly'), false);
      await fake(page, () => window.__fake.emit('control-not-allowed', null));
      assert.equal(await visible(page, '#sigViewOnly'), false, 'a late word for a session that ended');
      // A new offer starts without the line of the one before.
      await page.click('#beHostManual');
      await settle(page);
      await fake(page, () => window.__fake.emit('control-not-allowed', null));
      assert.ok(await visible(page, '#sigViewOnly'));
      await page.click('#beHostManual');
      await settle(page);
      assert.equal(await visible(page, '#sigViewOnly'), false);
    } finally {
      await close();
    }
  });

  it('host: failures show in the hint; an empty answer is sent and its error shown', async () => {
    const { page, close } = await suite.open({ script: {
      host_start: { error: "Screen capture isn't available. It needs Windows 10 (1903+) or Windows 11." },
      host_finish: { error: 'no active session' } } });
    try {
      await page.click('#adv summary');
      await page.click('#beHostManual');
      await settle(page);
      assert.equal(await text(page, '#sigHint'), "Screen capture isn't available. It needs Windows 10 (1903+) or Windows 11.");
      assert.deepEqual(await status(page), ['Not connected', 'error']);
      await page.click('#act');
      await settle(page);
      assert.deepEqual((await calls(page, 'host_finish')).map((c) => c.args), [{ answer: '' }]);
      assert.equal(await text(page, '#sigHint'), 'no active session');
      assert.deepEqual(await status(page), ['Not connected', 'error'], 'the status is left as it was');
    } finally {
      await close();
    }
  });

  it('viewer: the answer fills at once, the pull starts, and the stage shows only with the first picture', async () => {
    const { page, close } = await suite.open({ script: { viewer_connect: { value: 'v=0 answer' } } });
    try {
      await page.click('#adv summary');
      await page.click('#beViewerManual');
      assert.equal(await text(page, '#offerLabel'), "1 · Paste the host's offer here");
      assert.equal(await text(page, '#answerLabel'), '2 · Send this answer back to the host');
      assert.equal(await text(page, '#act'), 'Make answer');
      assert.equal(await text(page, '#sigHint'), "Paste the host's offer, then Make answer.");
      await page.fill('#offer', '\n v=0 offer  ');
      await page.click('#act');
      await settle(page);
      const sent = await calls(page, 'viewer_connect');
      assert.equal(sent.length, 1);
      assert.equal(sent[0].args.offer, 'v=0 offer');
      assert.ok(String(sent[0].args.frames).startsWith('__CHANNEL__:'));
      assert.equal(await page.inputValue('#answer'), 'v=0 answer');
      assert.equal(await text(page, '#sigHint'), 'Answer ready — copy it back to the host.');
      await page.clock.runFor(50);
      assert.ok((await calls(page, 'take_frame')).length > 1, 'empty pulls go on');
      assert.ok(await visible(page, '#home'));
      assert.equal(await visible(page, '#stage'), false);
      await page.click('#copyOut');
      assert.equal(await page.evaluate(() => window.__fake.clipboard), 'v=0 answer');
    } finally {
      await close();
    }
  });

  it('viewer: a failure shows in the hint with "Not connected"; no role does nothing', async () => {
    const { page, close } = await suite.open({ script: { viewer_connect: { error: 'bad offer: no media section' } } });
    try {
      await page.click('#adv summary');
      await page.click('#act');
      await settle(page);
      assert.equal((await calls(page, 'viewer_connect')).length + (await calls(page, 'host_finish')).length, 0);
      await page.click('#beViewerManual');
      await page.click('#act');
      await settle(page);
      assert.equal(await text(page, '#sigHint'), 'bad offer: no media section');
      assert.deepEqual(await status(page), ['Not connected', 'error']);
      assert.equal((await calls(page, 'take_frame')).length, 0);
    } finally {
      await close();
    }
  });
});
