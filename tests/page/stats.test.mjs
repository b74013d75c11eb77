// What the page measures and tunes on its own peer connection: the jitter-buffer policy, the
// receive report to the host, the 5 s statistics line with its stall self-heal, and the
// frame-callback loop. Peer connection, data channel and receiver are the test's own objects,
// whose statistics it writes; the page's clock is the fake one.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, vlogLines } from './harness.mjs';

const suite = pageSuite();

// A native session on the stage whose peer connection reports `window.__stats` (a list of
// records), whose channel collects what is sent, and whose receiver takes any target.
function nativeSession() {
  window.__stats = [];
  window.__sent = [];
  jsPC = { getStats: async () => new Map(window.__stats.map((r, i) => [r.id || 'r' + i, r])), close() {} };
  jsDC = { readyState: 'open', send: (t) => window.__sent.push(t), close() {} };
  videoReceiver = { jitterBufferTarget: null };
  enterSession(video);
  // The page's own statistics tick would take snapshots between the test's calls.
  window.__report = sendAbrStats;
  window.sendAbrStats = () => {};
}
const inbound = (fields) => ({ id: 'in', type: 'inbound-rtp', kind: 'video', ...fields });
const pair = (rttS) => ({ id: 'p', type: 'candidate-pair', state: 'succeeded', nominated: true, currentRoundTripTime: rttS });

describe('jitter-buffer policy', () => {
  it('follows its table: a repair\'s need on loss, a slow step down when clean', async () => {
    const { page, close } = await suite.open();
    try {
      const need = await page.evaluate(() => [undefined, null, 0, -5, NaN, Infinity, 80, 80.4, 200, 440, 1000].map(jitterNeededMs));
      assert.deepEqual(need, [160, 160, 160, 160, 160, 160, 240, 240, 360, 600, 600]);
      const table = [
        // cur, lost, pli, rtt, clean windows -> next
        [100, 1, 0, 80, 0, 240],
        [100, 0, 1, null, 0, 160],
        [0, 1, 0, undefined, 0, 160],
        [300, 1, 0, 80, 0, 300],
        [700, 0, 0, null, 0, 600],
        [50, 0, 0, null, 0, 100],
        [240, 0, 0, 80, 5, 240],
        [240, 0, 0, 80, 6, 190],
        [120, 0, 0, null, 9, 100],
        [100, 0, 0, null, 60, 100],
        [600, 2, 3, 1000, 0, 600],
      ];
      for (const [cur, lost, pli, rttMs, cleanWindows, want] of table) {
        const got = await page.evaluate((a) => nextJitterTarget(a.cur, a), { cur, lost, pli, rttMs, cleanWindows });
        assert.equal(got, want, JSON.stringify({ cur, lost, pli, rttMs, cleanWindows }));
      }
    } finally {
      await close();
    }
  });

  it('moves the receiver\'s target in one step up and 50 ms after six clean reports, logging each change', async () => {
    const { page, close } = await suite.open();
    try {
      const steps = await page.evaluate(() => {
        const rx = { jitterBufferTarget: 100 };
        videoReceiver = rx;
        jbTarget = 100;
        jbCleanWindows = 0;
        const out = [];
        const step = (lost, pli, rtt) => {
          tuneJitterBuffer(lost, pli, rtt);
          out.push([rx.jitterBufferTarget, jbCleanWindows]);
        };
        step(1, 0, 80.4);             // 240
        step(0, 1, null);             // need 160 below the target: nothing, the clean count restarts
        for (let i = 0; i < 6; i++) step(0, 0, 80);   // sixth: 190
        for (let i = 0; i < 6; i++) step(0, 0, 80);   // 140
        for (let i = 0; i < 6; i++) step(0, 0, 80);   // 100
        for (let i = 0; i < 12; i++) step(0, 0, 80);  // stays
        return out;
      });
      assert.deepEqual(steps[0], [240, 0]);
      assert.deepEqual(steps[1], [240, 0]);
      assert.deepEqual(steps[7], [190, 0]);
      assert.deepEqual(steps[13], [140, 0]);
      assert.deepEqual(steps[19], [100, 0]);
      assert.deepEqual(steps.at(-1), [100, 12]);
      assert.deepEqual((await vlogLines(page)).filter((l) => l.startsWith('jitterBufferTarget ->')), [
        'jitterBufferTarget -> 240ms (loss=1 pli=0 rtt=80ms)',
        'jitterBufferTarget -> 190ms (clean)',
        'jitterBufferTarget -> 140ms (clean)',
        'jitterBufferTarget -> 100ms (clean)',
      ]);
      const refused = await page.evaluate(() => {
        videoReceiver = { get jitterBufferTarget() { return 100; }, set jitterBufferTarget(v) { throw new Error('refused'); } };
        jbTarget = 100;
        tuneJitterBuffer(3, 0, null);
        const after = jbTarget;
        videoReceiver = null;
        tuneJitterBuffer(3, 0, 500);
        return [after, jbTarget];
      });
      assert.deepEqual(refused, [160, 160], 'a refused setting moves the policy, a receiver without the member is left alone');
      assert.equal((await vlogLines(page)).filter((l) => l.includes('160ms')).length, 0, 'a refused setting logs nothing');
    } finally {
      await close();
    }
  });
});

describe('receive report', () => {
  it('sends one window\'s figures every call after the first, with rl and rtt only when known', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(nativeSession);
      const windows = [
        // statistics, link relayed, what the channel gets
        [[inbound({ framesReceived: 100, packetsLost: 5, jitterBufferEmittedCount: 50, jitterBufferDelay: 2.0, pliCount: 0 })], false, null],
        [[inbound({ framesReceived: 130, packetsLost: 7, jitterBufferEmittedCount: 80, jitterBufferDelay: 3.05, pliCount: 1 }), pair(0.08)], false,
          '{"t":"n","fps":15,"lost":2,"jb":35,"rl":0,"rtt":80}'],
        // the loss counter steps back; no frame left the buffer; the link type is not known
        [[inbound({ framesReceived: 161, packetsLost: 3, jitterBufferEmittedCount: 80, jitterBufferDelay: 3.05 })], null,
          '{"t":"n","fps":15.5,"lost":0,"jb":35}'],
        [[inbound({})], true, '{"t":"n","fps":0,"lost":0,"jb":35,"rl":1}'],
        [[pair(0.01)], true, null], // no inbound video record: nothing sent
      ];
      for (const [stats, relay, want] of windows) {
        const sent = await page.evaluate(async ([s, r]) => {
          window.__stats = s;
          linkRelay = r;
          window.__sent = [];
          await window.__report();
          return window.__sent;
        }, [stats, relay]);
        assert.deepEqual(sent, want ? [want] : [], JSON.stringify(stats));
        await page.clock.runFor(2000);
      }
      assert.ok((await vlogLines(page)).includes('jitterBufferTarget -> 240ms (loss=2 pli=1 rtt=80ms)'), 'the report steers the buffer');
    } finally {
      await close();
    }
  });

  it('starts afresh when the channel is not open: the first call after it only takes a snapshot', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(nativeSession);
      const run = (frames, open) => page.evaluate(async ([f, o]) => {
        window.__stats = [{ id: 'in', type: 'inbound-rtp', mediaType: 'video', framesReceived: f }];
        jsDC.readyState = o ? 'open' : 'connecting';
        window.__sent = [];
        await window.__report();
        return window.__sent.length;
      }, [frames, open]);
      assert.equal(await run(10, true), 0);
      await page.clock.runFor(2000);
      assert.equal(await run(70, true), 1);
      await page.clock.runFor(2000);
      assert.equal(await run(130, false), 0);
      await page.clock.runFor(2000);
      assert.equal(await run(190, true), 0, 'the snapshot was forgotten while the channel was not open');
      await page.clock.runFor(2000);
      assert.equal(await run(250, true), 1);
    } finally {
      await close();
    }
  });
});

describe('statistics line and stall self-heal', () => {
  it('logs the window\'s differences and asks for a keyframe from the second empty window on, once video has flowed', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(nativeSession);
      const win = async (fields, samples) => page.evaluate(async ([f, g]) => {
        window.__stats = [{ id: 'in', type: 'inbound-rtp', kind: 'video', ...f }];
        if (g) glassSamples = g;
        const before = window.__fake.named('viewer_log').length;
        window.__sent = [];
        await logNetStats();
        return { lines: window.__fake.named('viewer_log').slice(before).map((c) => c.args.line), sent: window.__sent };
      }, [fields, samples]);
      const base = { framesDecoded: 0, framesDropped: 0, packetsLost: 0, pliCount: 0, nackCount: 0, jitterBufferEmittedCount: 0, jitterBufferDelay: 0 };
      assert.deepEqual(await win({ ...base, framesReceived: 0 }), { lines: [], sent: [] }, 'the first call only stores');
      assert.deepEqual(await win({ ...base, framesReceived: 0 }), { lines: ['rx/5s: recv=0 dec=0 drop=0 lost=0 pli=0 nack=0 jb=?ms'], sent: [] },
        'no request before the first frame');
      const nine = [5, 6, 7, 8, 9, 10, 11, 12, 13];
      assert.deepEqual(await win({ framesReceived: 150, framesDecoded: 148, framesDropped: 2, packetsLost: -3, pliCount: 1, nackCount: 4,
        jitterBufferEmittedCount: 148, jitterBufferDelay: 7.4 }, nine),
      { lines: ['rx/5s: recv=150 dec=148 drop=2 lost=-3 pli=1 nack=4 jb=50ms'], sent: [] }, 'nine samples: no wait part');
      const stalled = { framesReceived: 150, framesDecoded: 148, framesDropped: 2, packetsLost: -3, pliCount: 1, nackCount: 4,
        jitterBufferEmittedCount: 148, jitterBufferDelay: 7.4 };
      const ten = [40, 1, 2, 3, 4, 5, 6, 7, 8, 100.6];
      let w = await win(stalled, ten);
      assert.deepEqual(w, { lines: ['rx/5s: recv=0 dec=0 drop=0 lost=0 pli=0 nack=0 jb=?ms wait=6/101ms'], sent: [] }, 'the first empty window');
      w = await win(stalled);
      assert.deepEqual(w.sent, ['{"t":"q"}']);
      assert.equal(w.lines[1], 'video stalled 2 windows -> keyframe request');
      w = await win(stalled);
      assert.deepEqual([w.sent, w.lines[1]], [['{"t":"q"}'], 'video stalled 3 windows -> keyframe request']);
      w = await win({ ...stalled, framesReceived: 160 });
      assert.deepEqual(w.sent, [], 'frames again');
      w = await win({ ...stalled, framesReceived: 160 });
      assert.deepEqual(w.sent, [], 'the count started again');
      w = await win({ framesReceived: 160 });
      assert.equal(w.lines[0].replace(/ wait=.*/, ''), 'rx/5s: recv=0 dec=? drop=? lost=? pli=? nack=? jb=?ms', 'missing counters');
    } finally {
      await close();
    }
  });
});

describe('frame-callback loop', () => {
  it('samples waits from 0 to under 5 s, keeps 600, and runs one loop at a time', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(nativeSession);
      const out = await page.evaluate(() => {
        const pending = [];
        video.requestVideoFrameCallback = (cb) => { pending.push(cb); return pending.length; };
        video.cancelVideoFrameCallback = (h) => { pending[h - 1] = null; };
        const present = (meta) => {
          const cbs = pending.splice(0).filter(Boolean);
          for (const cb of cbs) cb(0, meta);
          return cbs.length;
        };
        pumpVideoFrames();
        pumpVideoFrames(); // a redial starts another: the first is dropped
        const counts = [];
        counts.push(present({ receiveTime: 100, presentationTime: 120 }));
        present({ receiveTime: 100, presentationTime: 5100 });
        present({ receiveTime: 100, presentationTime: 5099 });
        present({ receiveTime: 100, presentationTime: 99 });
        present({ presentationTime: 99 });
        const kept = glassSamples.slice();
        for (let i = 0; i < 700; i++) present({ receiveTime: 0, presentationTime: i });
        const frames = frameTimes.length;
        useSurface(canvas);
        const afterSwitch = present({ receiveTime: 0, presentationTime: 1 });
        const registered = pending.length;
        return { counts, kept, len: glassSamples.length, first: glassSamples[0], frames, afterSwitch, registered,
          spinner: getComputedStyle(waitframe).display };
      });
      assert.deepEqual(out.counts, [1], 'one callback per presented frame');
      assert.deepEqual(out.kept, [20, 4999]);
      assert.equal(out.len, 600);
      assert.equal(out.first, 100, 'the oldest dropped');
      assert.equal(out.frames, 705, 'each presented frame counted once');
      assert.deepEqual([out.afterSwitch, out.registered], [1, 0], 'off the video surface the loop stops');
      assert.equal(out.spinner, 'none');
    } finally {
      await close();
    }
  });
});
