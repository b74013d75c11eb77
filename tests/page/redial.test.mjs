// The supervisor of the page's own device sessions and its redial, on the fake clock: which
// connection states and silences trigger a redial, the back-off schedule, the two-factor and
// disconnect endings, and a redial that outlives its session.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, settle, calls, text, visible, vlogLines, eventually,
  LOOPBACK_WEBRTC_FLAGS, hostOffer } from './harness.mjs';

let offerSdp;
const suite = pageSuite({ launchArgs: LOOPBACK_WEBRTC_FLAGS, ready: async (browser) => { offerSdp = await hostOffer(browser); } });

// A device session on the video surface, as the device flow leaves it, with a peer connection
// whose state the test sets, and the supervisor running.
function deviceSession() {
  window.__pc = { connectionState: 'connected', closed: false, close() { this.closed = true; }, getStats: async () => new Map() };
  jsPC = window.__pc;
  enterSession(video);
  startNativeSupervisor();
}
const setState = (page, state) => page.evaluate((s) => { window.__pc.connectionState = s; }, state);
const redials = async (page) => (await calls(page, 'redial_my_device')).length;
const redialLines = async (page) => (await vlogLines(page)).filter((l) => l.startsWith('redial:'));

describe('triggers', () => {
  it('"failed" is redialed at the next tick', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(deviceSession);
      await setState(page, 'failed');
      await page.clock.runFor(1999);
      assert.equal(await redials(page), 0);
      await page.clock.runFor(1);
      await settle(page);
      assert.equal(await redials(page), 1);
      assert.deepEqual(await redialLines(page), ['redial: transport failed']);
      assert.ok(await visible(page, '#linkState'));
      assert.equal(await text(page, '#linkStateTitle'), 'Reconnecting…');
      assert.equal(await page.evaluate(() => window.__pc.closed), true, 'the dead connection is torn down first');
    } finally {
      await close();
    }
  });

  it('"disconnected" is redialed after 8 to 10 s; one that recovers within 8 s is left alone', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(deviceSession);
      await page.clock.runFor(500);
      await setState(page, 'disconnected');
      await page.clock.runFor(6000);
      await setState(page, 'connected');
      await page.clock.runFor(30_000);
      assert.equal(await redials(page), 0, 'recovered');
      await setState(page, 'disconnected'); // from t = 36.5 s; the ticks see it at 38, 40, …
      await page.clock.runFor(9000);
      assert.equal(await redials(page), 0);
      await page.clock.runFor(1000);
      await settle(page);
      assert.equal(await redials(page), 1);
      assert.deepEqual(await redialLines(page), ['redial: ice disconnected']);
    } finally {
      await close();
    }
  });

  it('silence: never for a host without heartbeats; a heartbeating host is redialed 15 s after its last sign of life', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(deviceSession);
      await page.clock.runFor(120_000);
      assert.equal(await redials(page), 0, 'no heartbeat ever: silence proves nothing');
      for (let i = 0; i < 12; i++) {
        await page.evaluate(() => onHostText('{"t":"hb"}'));
        await page.clock.runFor(5000);
      }
      assert.equal(await redials(page), 0, 'a still screen with heartbeats');
      await page.clock.runFor(10_000); // 15 s after the last heartbeat
      await settle(page);
      assert.equal(await redials(page), 1);
      assert.match((await redialLines(page))[0], /^redial: host silent 1[56]s$/);
    } finally {
      await close();
    }
  });
});

describe('the redial', () => {
  it('waits 1, 2, 4, 8, 15 and then 30 s after each failed attempt and gives up after twelve, 240 s in all', async () => {
    const { page, close } = await suite.open({ script: { redial_my_device: { error: 'timed out waiting for the host' } } });
    try {
      await page.evaluate(deviceSession);
      await setState(page, 'failed');
      await page.clock.runFor(2000);
      await settle(page);
      const start = (await calls(page, 'redial_my_device'))[0].at;
      await page.clock.runFor(239_999);
      const at = (await calls(page, 'redial_my_device')).map((c) => Math.round(c.at - start));
      assert.deepEqual(at, [0, 1000, 3000, 7000, 15000, 30000, 60000, 90000, 120000, 150000, 180000, 210000]);
      assert.equal(await text(page, '#linkStateTitle'), 'Reconnecting…');
      await page.clock.runFor(1);
      await settle(page);
      assert.equal(await text(page, '#linkStateTitle'), 'Connection lost');
      assert.equal(await text(page, '#linkStateSub'), 'Tried to reconnect 12 times over about five minutes. The other computer is unreachable.');
      assert.equal(await text(page, '#statusText'), 'Connection lost — the other computer is unreachable');
      const lines = await redialLines(page);
      assert.equal(lines.length, 13);
      assert.equal(lines[12], 'redial: attempt 12 failed: timed out waiting for the host');
      await page.clock.runFor(60_000);
      assert.equal(await redials(page), 12, 'the timer stays but has no connection to judge');
    } finally {
      await close();
    }
  });

  for (const reason of ['sign in and complete 2FA first', 'the 2fa code was refused']) {
    it(`a text with "2FA" (${reason}) ends after one attempt with the two-factor card`, async () => {
      const { page, close } = await suite.open({ script: { redial_my_device: { error: reason } } });
      try {
        await page.evaluate(deviceSession);
        await setState(page, 'closed');
        await page.clock.runFor(2000);
        await settle(page);
        await page.clock.runFor(60_000);
        assert.equal(await redials(page), 1);
        assert.equal(await text(page, '#linkStateTitle'), 'Connection lost');
        assert.equal(await text(page, '#linkStateSub'),
          'Your 2FA code expired while reconnecting. Open My devices and connect again with a fresh code.');
        assert.equal(await text(page, '#statusText'), 'Reconnect needs a fresh 2FA code — reconnect from My devices');
        assert.equal(await page.evaluate(() => redialing), false);
      } finally {
        await close();
      }
    });
  }

  it('"no reconnect target" ends silently', async () => {
    const { page, close } = await suite.open({ script: { redial_my_device: { error: 'no reconnect target (disconnected on purpose?)' } } });
    try {
      await page.evaluate(deviceSession);
      await setState(page, 'failed');
      await page.clock.runFor(2000);
      await settle(page);
      await page.clock.runFor(60_000);
      assert.equal(await redials(page), 1);
      assert.equal(await page.evaluate(() => [redialing, linkState]).then((v) => v.join()), 'false,reconnecting');
    } finally {
      await close();
    }
  });

  it('the first attempt succeeds: a fresh answer goes back and the overlay goes', async () => {
    const { page, close } = await suite.open({
      clock: false,
      script: { redial_my_device: { value: { ice_servers: [], offer: offerSdp } }, connect_my_device_answer: { value: null } },
    });
    try {
      await page.evaluate(deviceSession);
      await setState(page, 'failed');
      await eventually(async () => (await redialLines(page)).includes('redial: restored on attempt 1'), 30_000, 'the restore');
      const answered = await calls(page, 'connect_my_device_answer');
      assert.equal(answered.length, 1);
      assert.deepEqual(Object.keys(answered[0].args), ['sdp']);
      assert.match(answered[0].args.sdp, /^v=0/);
      assert.deepEqual(await page.evaluate(() => [redialing, linkState, jsPC !== window.__pc, statusText.textContent]),
        [false, 'live', true, 'Live · viewing']);
      assert.equal(await visible(page, '#linkState'), false);
    } finally {
      await close();
    }
  });

  it('Disconnect during a redial ends it quietly, and a session entered afterwards is not touched', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(deviceSession);
      await setState(page, 'failed');
      await page.clock.runFor(2000);
      await settle(page);
      assert.equal(await redials(page), 1);
      await page.click('#stop');
      await settle(page);
      await page.evaluate(() => window.__fake.settle('redial_my_device', { error: 'cancelled' }));
      await settle(page);
      assert.ok(await visible(page, '#paneIntro'));
      assert.equal(await visible(page, '#linkState'), false);
      // A new device session with a healthy connection.
      await page.evaluate(deviceSession);
      await page.clock.runFor(300_000);
      assert.equal(await redials(page), 1, 'no attempt of the old loop reaches the new session');
      assert.deepEqual(await page.evaluate(() => [window.__pc.closed, jsPC === window.__pc, linkState, inSession]),
        [false, true, 'live', true]);
      assert.deepEqual(await redialLines(page), ['redial: transport failed', 'redial: attempt 1 failed: cancelled']);
    } finally {
      await close();
    }
  });
});
