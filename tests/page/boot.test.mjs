// Boot, the status line, pane switching and the copy button.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, settle, calls, text, visible, vlogLines, ENGINE_LINUX } from './harness.mjs';

const suite = pageSuite();

describe('boot', () => {
  it('shows only the top bar, the intro pane with the signed-out strip and the closed Advanced box', async () => {
    const { page, close } = await suite.open({ script: { engine_status: { hold: true } } });
    try {
      assert.equal(await text(page, '#statusText'), 'Ready');
      assert.equal(await page.getAttribute('#statusPill', 'data-state'), 'idle');
      assert.equal(await text(page, '#build'), '—');
      for (const id of ['#paneIntro', '#introSignedOutRow', '#adv', '.topbar']) assert.ok(await visible(page, id), id);
      for (const id of ['#dockbar', '#stage', '#controlBanner', '#update-box', '#fsHotzone', '#paneHost',
        '#paneViewer', '#paneAuth', '#introSignedRow', '#offer']) {
        assert.equal(await visible(page, id), false, id);
      }
      for (const seg of ['#segHost', '#segViewer', '#segDevices']) {
        assert.equal(await page.getAttribute(seg, 'aria-selected'), 'false', seg);
      }
      // The hidden attribute wins over a component's own display rule.
      const display = await page.evaluate(() => {
        const card = document.getElementById('linkState');
        const toggle = document.getElementById('controlWrap');
        toggle.hidden = true;
        return [getComputedStyle(card).display, getComputedStyle(toggle).display];
      });
      assert.deepEqual(display, ['none', 'none']);
      assert.equal((await page.$$('#viewerCells input.cell')).length, 6);
      // The QR generator is loaded before the page's script, from its npm package.
      assert.equal(await page.evaluate(() => typeof qrcode), 'function');
    } finally {
      await close();
    }
  });

  it('with reduced motion requested nothing animates', async () => {
    const animations = async (reducedMotion) => {
      const { page, close } = await suite.open({ context: { reducedMotion } });
      try {
        await page.evaluate(() => {
          beHost();
          document.getElementById('stage').hidden = false;
          document.getElementById('linkState').hidden = false;
        });
        await settle(page);
        return await page.evaluate(() => {
          const name = (el, pseudo) => getComputedStyle(el, pseudo).animationName;
          return [name(document.querySelector('#statusPill .dot')), name(hostBeam, '::after'),
            name(document.querySelector('.spin')), name(document.querySelector('.card')),
            name(document.querySelector('#hostCells .cell')), name(document.querySelector('.ls-dot'))];
        });
      } finally {
        await close();
      }
    };
    assert.deepEqual(await animations('no-preference'), ['pulse', 'sweep', 'spin', 'rise', 'cellIn', 'lspulse']);
    assert.deepEqual(await animations('reduce'), Array(6).fill('none'));
  });

  const cases = [
    { name: 'engine_status fails', answer: { error: 'boom' }, build: '—', noun: 'computer' },
    { name: 'windows with build text', answer: { value: { ...ENGINE_LINUX, platform: 'windows', build: 'unknown' } },
      build: 'v0.2.17 · windows · unknown', noun: 'PC' },
    { name: 'macos', answer: { value: { ...ENGINE_LINUX, platform: 'macos' } }, build: 'v0.2.17 · macos', noun: 'Mac' },
    { name: 'linux, empty build', answer: { value: ENGINE_LINUX }, build: 'v0.2.17 · linux', noun: 'computer' },
  ];
  for (const c of cases) {
    it(`engine status: ${c.name}`, async () => {
      const { page, close } = await suite.open({ script: { engine_status: c.answer } });
      try {
        await settle(page);
        assert.equal(await text(page, '#build'), c.build);
        assert.equal(await text(page, '#introLead'), `Pick how you want to connect this ${c.noun}.`);
        assert.equal(await text(page, '#availLabel'), `Make this ${c.noun} available`);
        assert.equal(await page.isDisabled('#segHost'), false);
      } finally {
        await close();
      }
    });
  }

  it('without hosting the share segment and manual host are disabled and the viewer pane opens', async () => {
    const { page, close } = await suite.open({ script: { engine_status: { value: { ...ENGINE_LINUX, can_host: false } } } });
    try {
      await settle(page);
      assert.ok(await page.isDisabled('#segHost'));
      assert.equal(await page.getAttribute('#segHost', 'title'), "Hosting isn't supported on this platform yet");
      assert.ok(await page.isDisabled('#beHostManual'));
      assert.ok(await visible(page, '#paneViewer'));
      assert.equal(await text(page, '#statusText'), 'Ready to connect');
      await page.click('#segHost', { force: true });
      await settle(page);
      assert.equal((await calls(page, 'host_start_signal')).length, 0);
    } finally {
      await close();
    }
  });

  it('a back end that still holds a session resumes the canvas pull', async () => {
    const { page, close } = await suite.open({ script: { engine_status: { value: { ...ENGINE_LINUX, session_active: true } } } });
    try {
      await settle(page);
      assert.equal(await text(page, '#statusText'), 'Reconnected to live session');
      assert.equal(await page.getAttribute('#statusPill', 'data-state'), 'live');
      assert.ok((await vlogLines(page)).includes('boot: engine session still live — resuming session view'));
      assert.ok((await calls(page, 'take_frame')).length >= 1);
      // Empty pulls leave the home screen up until the first picture arrives.
      assert.ok(await visible(page, '#home'));
    } finally {
      await close();
    }
  });

  it('polls the restored sign-in at 0.8, 2.8, 6.8 and 14.8 s and stops when it is there', async () => {
    const notYet = { value: { signed_in: false, email: '', enrolled: false, has_session: false, advertising: false } };
    const restored = { value: { signed_in: true, email: 'a@b.c', enrolled: true, has_session: true, advertising: false } };
    const { page, close } = await suite.open({ script: { auth_status: { list: [notYet, notYet, { error: 'x' }, restored] } } });
    try {
      // The first ask is the boot's own (refreshAuth); the poll's come after it.
      const count = async () => (await calls(page, 'auth_status')).length - 1;
      await page.clock.runFor(799);
      assert.equal(await count(), 0);
      await page.clock.runFor(2);
      assert.equal(await count(), 1);
      await page.clock.runFor(2000);
      assert.equal(await count(), 2, 'a failed ask counts as not yet');
      await page.clock.runFor(4000);
      assert.equal(await count(), 3);
      await page.clock.runFor(20000);
      assert.equal(await count(), 3, 'nothing is asked after the session showed');
    } finally {
      await close();
    }
  });

  it('asks four times at most when no session comes', async () => {
    const { page, close } = await suite.open();
    try {
      // One ask at boot, then the poll's.
      await page.clock.runFor(14_700);
      assert.equal((await calls(page, 'auth_status')).length, 1 + 3);
      await page.clock.runFor(200);
      assert.equal((await calls(page, 'auth_status')).length, 1 + 4);
      await page.clock.runFor(60_000);
      assert.equal((await calls(page, 'auth_status')).length, 1 + 4);
    } finally {
      await close();
    }
  });
});

describe('panes', () => {
  it('each segment shows its pane and marks itself selected', async () => {
    const { page, close } = await suite.open();
    try {
      await settle(page);
      const table = [
        ['#segHost', '#paneHost', 'Waiting for viewer'],
        ['#segViewer', '#paneViewer', 'Ready to connect'],
        ['#segDevices', '#paneAuth', 'Ready'],
      ];
      for (const [seg, pane, status] of table) {
        await page.click(seg);
        await settle(page);
        for (const other of ['#paneIntro', '#paneHost', '#paneViewer', '#paneAuth']) {
          assert.equal(await visible(page, other), other === pane, `${seg}: ${other}`);
        }
        for (const s of ['#segHost', '#segViewer', '#segDevices']) {
          assert.equal(await page.getAttribute(s, 'aria-selected'), String(s === seg), `${seg}: ${s}`);
        }
        assert.equal(await text(page, '#statusText'), status);
      }
    } finally {
      await close();
    }
  });

  it('leaving a waiting host pane stops its rendezvous before the next pane opens', async () => {
    const { page, close } = await suite.open({ script: { net_stop: { hold: true } } });
    try {
      await page.click('#segHost');
      await settle(page);
      assert.equal((await calls(page, 'host_start_signal')).length, 1);
      await page.click('#segViewer');
      await settle(page);
      assert.equal((await calls(page, 'net_stop')).length, 1);
      assert.ok(await visible(page, '#paneHost'), 'the viewer pane waits for net_stop');
      await page.evaluate(() => window.__fake.settle('net_stop', { value: null }));
      await settle(page);
      assert.ok(await visible(page, '#paneViewer'));
      // The host flow's late "cancelled" does not overwrite the newer pane.
      await page.evaluate(() => window.__fake.settle('host_start_signal', { error: 'cancelled' }));
      await settle(page);
      assert.equal(await text(page, '#statusText'), 'Ready to connect');
      assert.equal(await page.getAttribute('#statusPill', 'data-state'), 'idle');
    } finally {
      await close();
    }
  });

  it('the viewer pane and My devices do not stop anything when no role is set', async () => {
    const { page, close } = await suite.open();
    try {
      await page.click('#segDevices');
      await settle(page);
      await page.click('#segViewer');
      await settle(page);
      assert.equal((await calls(page, 'net_stop')).length, 0);
    } finally {
      await close();
    }
  });

  it('Copy code copies, says so and returns to its content 1,400 ms after the last click', async () => {
    const { page, close } = await suite.open();
    try {
      const original = await page.innerHTML('#copyCode');
      await page.evaluate(() => document.getElementById('copyCode').click());
      assert.equal(await page.evaluate(() => window.__fake.clipboard), null, 'no code shown yet');
      assert.equal(await page.innerHTML('#copyCode'), original);
      await page.click('#segHost');
      await settle(page);
      const code = await page.evaluate(() => currentCode);
      await page.click('#copyCode');
      await settle(page);
      assert.equal(await text(page, '#copyCode'), 'Copied ✓');
      assert.equal(await page.evaluate(() => window.__fake.clipboard), code);
      await page.clock.runFor(500);
      await page.click('#copyCode');
      await settle(page);
      assert.equal(await text(page, '#copyCode'), 'Copied ✓');
      await page.clock.runFor(1400);
      assert.equal(await page.innerHTML('#copyCode'), original);
    } finally {
      await close();
    }
  });

  it('Copy code says nothing was copied when the clipboard refuses the write', async () => {
    await suite.withPage({ refuseClipboard: true }, async (page) => {
      const original = await page.innerHTML('#copyCode');
      await page.click('#segHost');
      await settle(page);
      await page.click('#copyCode');
      await settle(page);
      await page.clock.runFor(100);
      assert.equal(await page.innerHTML('#copyCode'), original, 'no "Copied ✓" for a refused write');
      assert.ok((await vlogLines(page)).some((l) => l.startsWith('copy code: the clipboard refused the write')));
    });
  });
});
