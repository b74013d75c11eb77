// The page's own viewer: its rendezvous on a WebSocket of its own (played here by the test
// through playwright's socket routing), its answer with a peer connection of its own against a
// second Chromium peer that plays the host, the host's texts on the data channel, the link type
// and the one-time ICE report, and the token that keeps a stale attempt off a newer one.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, settle, calls, text, visible, vlogLines, openHostPeer, eventually,
  LOOPBACK_WEBRTC_FLAGS, hostOffer } from './harness.mjs';

let offerSdp;
const suite = pageSuite({ launchArgs: LOOPBACK_WEBRTC_FLAGS, ready: async (browser) => { offerSdp = await hostOffer(browser); } });

const SIGNAL = /127\.0\.0\.1:9\/ws/; // the fake bridge's signalling address

// Routes the page's signalling socket to the test: `sockets` collects one record per socket.
function signalling(sockets) {
  return (page) => page.routeWebSocket(SIGNAL, (ws) => {
    const rec = { ws, got: [], closed: false };
    ws.onMessage((m) => rec.got.push(m));
    ws.onClose(() => { rec.closed = true; });
    sockets.push(rec);
  });
}

async function enterCode(page, code) {
  await page.click('#segViewer');
  await page.evaluate((c) => viewerInputs.forEach((cell, i) => { cell.value = c[i]; }), code);
  await page.click('#connectBtn');
}

describe('code flow on the page\'s own peer connection', () => {
  // Two Chromium peers find no path between them on a loopback-only network (neither gathers a
  // loopback candidate), so media through the page is checked against our own host end to end;
  // here the host's offer is real and the channel and states are driven by the test.
  it('hello, offer before config, the answer on the same socket, then the session on the video surface', async () => {
    const host = await openHostPeer(suite.browser);
    const offer = await host.offer();
    const sockets = [];
    const { page, close } = await suite.open({ clock: false, before: signalling(sockets) });
    try {
      await enterCode(page, 'K7M2QP');
      const sock = await eventually(() => sockets[0]?.got.length && sockets[0], 10_000, 'the hello');
      assert.equal(sock.got[0], '{"type":"hello","role":"viewer","code":"K7M2QP"}');
      sock.ws.send('not json');
      sock.ws.send(JSON.stringify({ type: 'peer-joined' }));
      sock.ws.send(JSON.stringify({ type: 'offer', sdp: offer }));
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(await page.evaluate(() => jsPC), null, 'an offer alone does not end the wait');
      sock.ws.send(JSON.stringify({ type: 'config' }));
      await eventually(() => sock.got.length >= 2, 20_000, 'the answer');
      const answer = JSON.parse(sock.got[1]);
      assert.deepEqual(Object.keys(answer), ['type', 'sdp']);
      assert.equal(answer.type, 'answer');
      assert.match(answer.sdp, /^v=0/);
      await eventually(() => sock.closed, 10_000, 'the socket to close after the answer');
      assert.equal(await page.evaluate(() => jsWS), null);
      assert.equal(await page.evaluate(() => jsPC.getConfiguration().iceServers.length), 0, 'a config without ICE servers');
      await host.answer(answer.sdp);
      await eventually(() => page.evaluate(() => inSession), 10_000, 'the session');
      assert.ok(await visible(page, '#screen-video'));
      assert.equal(await visible(page, '#screen-canvas'), false);
      assert.deepEqual([await text(page, '#statusText'), await visible(page, '#linkState')], ['Live · viewing', false]);
      assert.deepEqual(await page.evaluate(() => [nativeSupTimer !== null, nativeRedials]), [true, false],
        'the code flow\'s session is watched, without a redial');
      const lines = await vlogLines(page);
      for (const want of ['path = native <video> (browser RTCPeerConnection)', 'playout-delay: offered=true accepted=true']) {
        assert.ok(lines.includes(want), `${want}\n${lines.join('\n')}`);
      }
    } finally {
      await close();
      await host.close();
    }
  });

  it('channel and connection states drive the overlay, only for the current connection', async () => {
    const { page, close } = await suite.open({ clock: false });
    try {
      const seen = await page.evaluate(async (offer) => {
        await answerWithNativePc([], offer, async () => {});
        enterSession(video);
        const pc = jsPC;
        const states = [];
        states.push(pcConnected, pcAnsweredMs > 0);
        const setState = (conn, ice) => {
          Object.defineProperty(pc, 'connectionState', { value: conn, configurable: true });
          Object.defineProperty(pc, 'iceConnectionState', { value: ice, configurable: true });
        };
        const channel = { readyState: 'open', close() {}, send() {} };
        pc.ondatachannel({ channel });
        states.push(jsDC === channel);
        channel.onmessage({ data: '{"t":"hb"}' });
        states.push(hostHeartbeats);
        setState('connecting', 'disconnected');
        pc.oniceconnectionstatechange();
        states.push(linkState);
        setState('connected', 'connected');
        pc.onconnectionstatechange();
        states.push(linkState, pcConnected);
        setState('failed', 'connected');
        pc.onconnectionstatechange();
        states.push(linkState);
        hideLinkState();
        channel.onclose();
        states.push(linkState);
        hideLinkState();
        teardownNative();
        channel.onclose();
        setState('failed', 'failed');
        pc.onconnectionstatechange();
        pc.oniceconnectionstatechange();
        states.push(linkState);
        return states;
      }, offerSdp);
      assert.deepEqual(seen, [false, true, true, true, 'reconnecting', 'live', true, 'lost', 'lost', 'live']);
    } finally {
      await close();
    }
  });

  const failures = [
    ['an error with a reason', (ws) => ws.send(JSON.stringify({ type: 'error', reason: 'no host with this code' })), 'no host with this code'],
    ['an error without one', (ws) => ws.send(JSON.stringify({ type: 'error', reason: '' })), 'signaling error'],
    ['a config but no offer for 180 s', (ws, page) => { ws.send(JSON.stringify({ type: 'config', ice_servers: [] })); return page.clock.runFor(180_000); },
      "timed out waiting for the host's offer"],
  ];
  for (const [what, act, shown] of failures) {
    it(`${what}: the flow fails with "${shown}" and closes its socket`, async () => {
      const sockets = [];
      const { page, close } = await suite.open({ before: signalling(sockets) });
      try {
        await enterCode(page, 'ABCDEF');
        const sock = await eventually(() => sockets[0]?.got.length && sockets[0], 10_000, 'the hello');
        if (what.startsWith('a config')) {
          await act(sock.ws, page);
          await settle(page);
          // One millisecond before the limit the flow still waits.
        } else {
          await act(sock.ws, page);
        }
        await eventually(async () => (await text(page, '#viewerSub')) === shown, 10_000, shown);
        assert.deepEqual(await page.evaluate(() => [jsWS, jsPC, statusText.textContent]), [null, null, 'Not connected']);
        await eventually(() => sock.closed, 10_000, 'the socket to close');
      } finally {
        await close();
      }
    });
  }

  it('a signalling server that cannot be reached: "could not reach the signaling server"', async () => {
    const { page, close } = await suite.open(); // nothing listens on port 9
    try {
      await enterCode(page, 'ABCDEF');
      await eventually(async () => (await text(page, '#viewerSub')) === 'could not reach the signaling server', 15_000, 'the error');
    } finally {
      await close();
    }
  });

  it('the wait lasts exactly 180 s', async () => {
    const sockets = [];
    const { page, close } = await suite.open({ before: signalling(sockets) });
    try {
      await enterCode(page, 'ABCDEF');
      await eventually(() => sockets[0]?.got.length, 10_000, 'the hello');
      await page.clock.runFor(179_999);
      assert.equal(await text(page, '#viewerSub'), 'Connecting…');
      await page.clock.runFor(1);
      await settle(page);
      assert.equal(await text(page, '#viewerSub'), "timed out waiting for the host's offer");
    } finally {
      await close();
    }
  });
});

describe('a session is live only while its own signs of life say so', () => {
  // A session on the video surface as the code flow (`redials` false) or the device flow leaves it,
  // over a peer connection and a channel whose states the test sets; the host heartbeats.
  function nativeSession(redials) {
    window.__pc = { connectionState: 'connected', iceConnectionState: 'connected', close() {}, getStats: async () => new Map() };
    window.__dc = { readyState: 'open', close() {}, send() {} };
    jsPC = window.__pc;
    jsDC = window.__dc;
    pcConnected = false;
    pcAnsweredMs = performance.now();
    enterSession(video);
    startNativeSupervisor(redials);
    onHostText('{"t":"hb"}');
  }
  const setStates = (page, conn, ice) => page.evaluate(([c, i]) => {
    window.__pc.connectionState = c;
    window.__pc.iceConnectionState = i;
  }, [conn, ice]);
  const shown = (page) => page.evaluate(() => [linkState, statusText.textContent]);
  const heartbeat = (page) => page.evaluate(() => onHostText('{"t":"hb"}'));

  it('code flow: a silent host is shown lost, a transport that comes back to it does not make it live, its next text does', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(nativeSession, false);
      await page.clock.runFor(10_000);
      await heartbeat(page); // t = 10 s: the last heartbeat before the link is cut
      await setStates(page, 'disconnected', 'disconnected');
      await page.evaluate(() => showLinkState('reconnecting')); // what the state handler shows
      await page.clock.runFor(13_000); // 13 s of silence: still reconnecting
      assert.deepEqual(await shown(page), ['reconnecting', 'Reconnecting']);
      await page.clock.runFor(4000); // 15 s and the tick after it
      assert.deepEqual(await shown(page), ['lost', 'Connection lost']);
      assert.equal(await text(page, '#linkStateSub'), "Couldn't reach the other computer.");
      assert.ok((await vlogLines(page)).some((l) => /^link: host silent 1[56]s$/.test(l)));

      // The transport comes back, but nothing of the session answers any more.
      await setStates(page, 'connected', 'connected');
      await page.evaluate(() => connectedAgain());
      await page.clock.runFor(60_000);
      assert.deepEqual(await shown(page), ['lost', 'Connection lost']);
      assert.equal(await visible(page, '#linkStateClose'), true);

      // The host speaks again: the session is live after all.
      await heartbeat(page);
      assert.deepEqual(await shown(page), ['live', 'Live · viewing']);
      await page.clock.runFor(10_000);
      assert.deepEqual(await shown(page), ['live', 'Live · viewing']);
      assert.equal((await calls(page, 'redial_my_device')).length, 0, 'the code flow has nothing to redial with');
    } finally {
      await close();
    }
  });

  it('"connected" again hides the overlay at once while the host is heard, and a frame is a sign of life too', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(nativeSession, false);
      await page.evaluate(() => showLinkState('reconnecting'));
      await page.clock.runFor(4000);
      await page.evaluate(() => connectedAgain());
      assert.deepEqual(await shown(page), ['live', 'Live · viewing']);
      // Silent for 20 s, lost; a presented frame on an open channel brings it back.
      await page.clock.runFor(20_000);
      assert.equal((await shown(page))[0], 'lost');
      await page.evaluate(() => { markFrame(); heardFromHost(); });
      assert.equal((await shown(page))[0], 'live');
      // A text over a channel that has closed proves nothing.
      await page.evaluate(() => { window.__dc.readyState = 'closed'; showLinkState('lost'); onHostText('{"t":"hb"}'); });
      assert.equal((await shown(page))[0], 'lost');
    } finally {
      await close();
    }
  });

  // Either state that a connection without a working pair stays in, in either flow.
  for (const [flow, redials, state] of [['code flow', false, 'new'], ['device flow', true, 'connecting']]) {
    it(`${flow}: a connection still "${state}" 30 s after its answer is shown lost, with why`, async () => {
      const { page, close } = await suite.open();
      try {
        await page.evaluate(nativeSession, redials);
        await setStates(page, state, state === 'new' ? 'new' : 'checking');
        await page.clock.runFor(28_000);
        assert.deepEqual(await shown(page), ['live', 'Live · viewing']);
        assert.equal(await page.evaluate(() => getComputedStyle(waitframe).display), 'flex', 'waiting for the first frame');
        await page.clock.runFor(4000);
        assert.deepEqual(await shown(page), ['lost', 'Connection lost']);
        assert.equal(await text(page, '#linkStateTitle'), 'Connection lost');
        assert.equal(await text(page, '#linkStateSub'), "Couldn't connect to the other computer.");
        assert.equal(await page.evaluate(() => getComputedStyle(waitframe).display), 'none');
        assert.ok((await vlogLines(page)).some((l) => l.startsWith(`link: not connected 3`) && l.endsWith(`(${state})`)));
        await page.clock.runFor(60_000);
        assert.equal((await calls(page, 'redial_my_device')).length, 0);
        assert.equal(await text(page, '#linkStateSub'), "Couldn't connect to the other computer.");
      } finally {
        await close();
      }
    });
  }

  it('a connection that has been connected once is not judged by the connect bound', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(nativeSession, false);
      await page.clock.runFor(2000);
      await setStates(page, 'connecting', 'checking');
      for (let i = 0; i < 12; i++) {
        await heartbeat(page);
        await page.clock.runFor(5000);
      }
      assert.deepEqual(await shown(page), ['live', 'Live · viewing']);
    } finally {
      await close();
    }
  });
});

describe('one attempt never touches a newer one', () => {
  it('the time-out of a rendezvous left behind by a pane switch does not close the next one\'s socket', async () => {
    const sockets = [];
    const { page, close } = await suite.open({ before: signalling(sockets) });
    try {
      await enterCode(page, 'ABCDEF');
      await eventually(() => sockets[0]?.got.length, 10_000, 'the first hello');
      await page.click('#segHost');
      await settle(page);
      await eventually(() => sockets[0].closed, 10_000, 'leaving the pane to close the waiting socket');
      await page.clock.runFor(100_000);
      await enterCode(page, 'GHJKMN');
      await eventually(() => sockets[1]?.got.length, 10_000, 'the second hello');
      await page.clock.runFor(80_001); // the first attempt's limit passes
      await settle(page);
      assert.equal(sockets[1].closed, false);
      assert.deepEqual(await page.evaluate(() => [jsWS !== null && jsWS.readyState, viewerSub.textContent, statusText.textContent]),
        [1, 'Connecting…', 'Connecting']);
    } finally {
      await close();
    }
  });

  it('an answer still in flight when a newer one starts is dropped: its answer is never sent and the newer connection stays', async () => {
    const { page, close } = await suite.open({ clock: false });
    try {
      const out = await page.evaluate(async (offer) => {
        const sent = [];
        const first = answerWithNativePc([], offer, async () => { sent.push('first'); });
        teardownNative();
        const second = answerWithNativePc([], offer, async () => { sent.push('second'); });
        const results = await Promise.allSettled([first, second]);
        return { results: results.map((r) => r.status + ':' + (r.reason ? r.reason.message : '')), sent,
          state: jsPC && jsPC.signalingState };
      }, offerSdp);
      assert.deepEqual(out, { results: ['rejected:cancelled', 'fulfilled:'], sent: ['second'], state: 'stable' });
    } finally {
      await close();
    }
  });
});

describe('host texts on the data channel', () => {
  it('log their lines; only valid texts are signs of life, a heartbeat logs nothing', async () => {
    const { page, close } = await suite.open();
    try {
      const cases = [
        ['{"t":"hi","ver":"0.2.17","os":"linux","bld":"unknown"}', 'host: v0.2.17 linux bld=unknown', true],
        ['{"t":"hi","ver":"0.2.17","os":"windows","bld":""}', 'host: v0.2.17 windows', true],
        ['{"t":"abr","ev":"hold","kbps":900,"fps":24,"reason":"loss","lost":3,"rx_fps":22.5,"enc_fps":24,"jb":80,"cap":6000}',
          'host abr: hold 900kbps fps=24 reason=loss lost=3 rx=22.5 enc=24 jb=80ms cap=6000', true],
        ['{"cap":6000,"cc":"gcc","cpu_ms":7.5,"enc_fps":30,"ev":"up","fps":30,"jb":0,"kbps":4000,"lossPct":0.5,"lost":0,"meas":3900,' +
          '"prio":"high","pulled":30.1,"px":"1920x1080","q":-1,"reason":"","refine":0,"rx_fps":30,"t":"abr","usage":"normal"}',
          'host abr: up 4000kbps fps=30 lost=0 rx=30 enc=30 jb=0ms cap=6000 cc=gcc usage=normal meas=3900kbps loss=0.5% pulled=30.1 cpu=7.5ms px=1920x1080 prio=high', true],
        ['{"t":"abr","ev":"up","kbps":1,"fps":1,"lost":0,"rx_fps":1,"enc_fps":1,"jb":1,"cap":1,"q":12,"refine":3}',
          'host abr: up 1kbps fps=1 lost=0 rx=1 enc=1 jb=1ms cap=1 q=12 refine=3', true],
        ['{"t":"cc","ev":"fallback","reason":"no-twcc"}', 'host cc: fallback reason=no-twcc', true],
        ['{"t":"hb"}', null, true],
        ['{"t":"zz"}', null, true],
        ['not json {', null, false],
      ];
      for (const [msg, line, alive] of cases) {
        const out = await page.evaluate(async (m) => {
          const before = window.__fake.named('viewer_log').length;
          lastHostMetaMs = -1;
          onHostText(m);
          return { lines: window.__fake.named('viewer_log').slice(before).map((c) => c.args.line), alive: lastHostMetaMs !== -1 };
        }, msg);
        assert.deepEqual(out, { lines: line ? [line] : [], alive }, msg);
      }
      assert.deepEqual(await page.evaluate(() => {
        lastHostMetaMs = -1;
        onHostText(new ArrayBuffer(4));
        return [lastHostMetaMs, hostHeartbeats];
      }), [-1, true], 'a binary message is ignored; the heartbeat above set hostHeartbeats');
    } finally {
      await close();
    }
  });
});

describe('the host\'s hello and Control', () => {
  // A session on the video surface over a real peer connection answering the host's offer, with
  // the host's channel played by the test: it collects what the page sends, `__hello` writes on it.
  async function session(offer) {
    window.__sent = [];
    await answerWithNativePc([], offer, async () => {});
    enterSession(video);
    for (const [k, v] of [['position', 'fixed'], ['left', '0px'], ['top', '0px'], ['width', '400px'], ['height', '200px'], ['z-index', '1000']]) {
      video.style.setProperty(k, v, 'important');
    }
    const channel = { readyState: 'open', close() {}, send: (t) => window.__sent.push(t) };
    jsPC.ondatachannel({ channel });
    window.__hello = (extra) => channel.onmessage({ data: JSON.stringify({ t: 'hi', ver: '0.2.18', os: 'linux', bld: 'abc', ...extra }) });
  }
  const hello = (page, extra = {}) => page.evaluate((x) => window.__hello(x), extra);
  const controlState = (page) => page.evaluate(() => ({
    checked: control.checked, disabled: control.disabled, note: !document.getElementById('viewOnlyNote').hidden,
    controllable: video.classList.contains('controllable'),
  }));
  // The input the page sent on the channel since the last look (its receive reports left out).
  const inputSent = (page) => page.evaluate(() => window.__sent.splice(0).map((t) => JSON.parse(t)).filter((m) => 'mkus'.includes(m.t)));
  async function drive(page) {
    await page.evaluate(() => video.focus());
    await page.keyboard.press('Enter');
    await page.keyboard.type('q');
    await page.mouse.move(100, 100);
    await page.mouse.down();
    await page.mouse.up();
    await page.evaluate(() => video.dispatchEvent(new WheelEvent('wheel', { deltaY: 3, deltaMode: 1, bubbles: true, cancelable: true })));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }
  const LOCKED = { checked: false, disabled: true, note: true, controllable: false };
  const FREE = { checked: false, disabled: false, note: false, controllable: false };

  it('"ctl":false locks Control and nothing is sent; a hello without it frees Control again, still unticked', async () => {
    const { page, close } = await suite.open({ clock: false });
    try {
      await page.evaluate(session, offerSdp);
      await hello(page);
      await page.click('#controlWrap');
      assert.deepEqual(await controlState(page), { checked: true, disabled: false, note: false, controllable: true });
      await drive(page);
      assert.deepEqual((await inputSent(page)).map((m) => m.t + (m.kind ?? '')), ['k', 'k', 'u', 'mmove', 'mdown', 'mup', 's'],
        'a host that allows control gets all of it');

      await hello(page, { ctl: false });
      assert.deepEqual(await controlState(page), LOCKED);
      assert.ok(await visible(page, '#viewOnlyNote'));
      assert.equal(await text(page, '#viewOnlyNote'), 'View only — the other computer did not allow control.');
      await page.click('#controlWrap', { force: true });
      assert.deepEqual(await controlState(page), LOCKED, 'the switch does not move');
      await page.evaluate(() => { control.checked = true; }); // ticked behind the page's back
      await drive(page);
      assert.deepEqual(await inputSent(page), [], 'nothing reaches a host that does not play it');
      assert.equal((await calls(page, 'send_key')).length + (await calls(page, 'send_mouse')).length, 0);
      await page.evaluate(() => { control.checked = false; });

      await hello(page); // a redial reaches a host that allows control now
      assert.deepEqual(await controlState(page), FREE);
      await page.click('#controlWrap');
      await drive(page);
      assert.ok((await inputSent(page)).length >= 7, 'Control works again');
    } finally {
      await close();
    }
  });

  it('only an explicit false means view only', async () => {
    const { page, close } = await suite.open({ clock: false });
    try {
      await page.evaluate(session, offerSdp);
      const cases = [[{ ctl: false }, true], [{}, false], [{ ctl: true }, false], [{ ctl: 'false' }, false], [{ ctl: 0 }, false],
        [{ ctl: null }, false], [{ ctl: false }, true]];
      for (const [extra, viewOnly] of cases) {
        await hello(page, extra);
        assert.deepEqual(await controlState(page), viewOnly ? LOCKED : FREE, JSON.stringify(extra));
      }
    } finally {
      await close();
    }
  });

  it('Disconnect ends view only: the next session starts with Control free and no note', async () => {
    const { page, close } = await suite.open({ clock: false });
    try {
      await page.evaluate(session, offerSdp);
      await hello(page, { ctl: false });
      assert.deepEqual(await controlState(page), LOCKED);
      await page.click('#stop');
      await settle(page);
      assert.ok(await visible(page, '#paneIntro'));
      assert.deepEqual(await controlState(page), FREE);
      await page.evaluate(session, offerSdp);
      assert.ok(await visible(page, '#dockbar'));
      assert.equal(await visible(page, '#viewOnlyNote'), false);
      assert.deepEqual(await controlState(page), FREE);
      await page.click('#controlWrap');
      await drive(page);
      assert.ok((await inputSent(page)).length >= 7, 'a host that never says ctl gets the input');
    } finally {
      await close();
    }
  });
});

describe('link type and ICE report', () => {
  // A peer connection whose statistics the test writes.
  const fakePc = (records) => {
    window.__records = records;
    jsPC = { iceGatheringState: 'complete', localDescription: { sdp: 'v=0\r\na=candidate:1 1 udp 1 127.0.0.1 5000 typ host\r\na=mid:0\r\n' },
      getStats: async () => new Map(window.__records.map((r) => [r.id, r])), close() {} };
  };
  const pair = (id, local, remote, extra) => ({ id, type: 'candidate-pair', localCandidateId: local, remoteCandidateId: remote, ...extra });
  const cand = (id, candidateType, protocol, relayProtocol) => ({ id, type: 'local-candidate', candidateType, protocol, relayProtocol });

  it('shows Direct or Relay from the last nominated succeeded pair and keeps the last value without one', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate((f) => { eval(f)([]); enterSession(video); }, `(${fakePc})`);
      await page.evaluate(() => updateLinkType());
      assert.deepEqual(await page.evaluate(() => [secWrap.hasAttribute('data-link'), secText.textContent, linkRelay]), [false, 'Encrypted', null]);
      await page.evaluate(() => {
        window.__records = [
          { id: 'L1', type: 'local-candidate', candidateType: 'host' }, { id: 'L2', type: 'local-candidate', candidateType: 'relay' },
          { id: 'P1', type: 'candidate-pair', state: 'succeeded', nominated: true, localCandidateId: 'L1' },
          { id: 'P2', type: 'candidate-pair', state: 'succeeded', nominated: true, localCandidateId: 'L2' },
          { id: 'P3', type: 'candidate-pair', state: 'failed', nominated: true, localCandidateId: 'L1' },
        ];
      });
      await page.evaluate(() => updateLinkType());
      assert.deepEqual(await page.evaluate(() => [secWrap.dataset.link, secText.textContent, linkRelay]), ['relay', 'Encrypted · Relay', true]);
      await page.evaluate(() => { window.__records = []; linkRelay = null; });
      await page.evaluate(() => updateLinkType());
      assert.deepEqual(await page.evaluate(() => [secWrap.dataset.link, linkRelay]), ['relay', null], 'kept until the new connection has a pair');
      await page.evaluate(() => { jsPC = null; });
      await page.evaluate(() => updateLinkType());
      assert.equal(await page.evaluate(() => secWrap.dataset.link), '', 'no link type on the canvas path');
      assert.deepEqual((await vlogLines(page)).filter((l) => l.startsWith('link=')), ['link=Relay tier=1080p']);
    } finally {
      await close();
    }
  });

  it('writes the ICE report once per connection', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate((f) => eval(f)([
        { id: 'L', type: 'local-candidate', candidateType: 'relay', protocol: 'udp', relayProtocol: 'tcp' },
        { id: 'R', type: 'remote-candidate', candidateType: 'srflx', protocol: 'udp' },
        { id: 'P1', type: 'candidate-pair', state: 'succeeded', nominated: true, localCandidateId: 'L', remoteCandidateId: 'R',
          currentRoundTripTime: 0.0426, requestsSent: 5, responsesReceived: 4 },
        { id: 'P2', type: 'candidate-pair', state: 'failed', localCandidateId: 'X', remoteCandidateId: 'R', requestsSent: 3 },
      ]), `(${fakePc})`);
      await page.evaluate(() => Promise.all([dumpIcePairs(), dumpIcePairs()]));
      assert.deepEqual((await vlogLines(page)).filter((l) => l.startsWith('ice-')), [
        'ice-pair: relay/udp(tcp) -> srflx/udp state=succeeded NOMINATED rtt=43ms req=5/resp=4',
        'ice-pair: ? -> srflx/udp state=failed req=3/resp=?',
        'ice-pair: 2 pairs total, gathering=complete',
        'ice-local: a=candidate:1 1 udp 1 127.0.0.1 5000 typ host',
      ]);
    } finally {
      await close();
    }
  });
});
