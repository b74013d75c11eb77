// Input forwarding and fullscreen: pointer mapping with letter-box bars, move coalescing per
// animation frame, presses and releases, wheel accumulation, the key table and text, the local
// keys, the releases on focus loss, the command fallback, and the fullscreen layout through the
// shell's window interface. The host's channel is the test's object, collecting what is sent.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, settle, calls, visible, vlogLines } from './harness.mjs';

const suite = pageSuite();

// A session on the canvas (1600 × 900 picture) in an 800 × 600 box at (100, 0): the picture
// fills x 100..900 and y 75..525, with bars above and below. Control is ticked.
function session({ ticked = true } = {}) {
  window.__sent = [];
  jsDC = { readyState: 'open', send: (t) => window.__sent.push(t), close() {} };
  enterSession(canvas);
  canvas.width = 1600;
  canvas.height = 900;
  for (const [k, v] of [['position', 'fixed'], ['left', '100px'], ['top', '0px'], ['width', '800px'], ['height', '600px'],
    ['max-width', 'none'], ['max-height', 'none'], ['z-index', '1000'], ['object-fit', 'contain']]) canvas.style.setProperty(k, v, 'important');
  waitframe.style.display = 'none';
  control.checked = ticked;
  control.dispatchEvent(new Event('change'));
}
const sent = (page) => page.evaluate(() => window.__sent.splice(0));
const sentJson = async (page) => (await sent(page)).map((t) => JSON.parse(t));
const frame = (page) => page.clock.runFor(20);

describe('pointer', () => {
  it('maps to the picture, clamps the letter-box bars, and sends at most one move a frame', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(session);
      await page.mouse.move(500, 450);
      await page.mouse.move(300, 300);
      await page.mouse.move(100, 525);
      await frame(page);
      assert.deepEqual(await sent(page), ['{"t":"m","x":0,"y":1,"kind":"move","button":"left"}'], 'only the latest move');
      await page.mouse.move(700, 40); // the bar above the picture
      await frame(page);
      assert.deepEqual(await sentJson(page), [{ t: 'm', x: 0.75, y: 0, kind: 'move', button: 'left' }]);
      await page.mouse.move(500, 580); // the bar below
      await frame(page);
      assert.deepEqual(await sentJson(page), [{ t: 'm', x: 0.5, y: 1, kind: 'move', button: 'left' }]);
    } finally {
      await close();
    }
  });

  it('before the first picture, coordinates are fractions of the surface\'s box', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(() => {
        window.__sent = [];
        jsDC = { readyState: 'open', send: (t) => window.__sent.push(t), close() {} };
        enterSession(video);
        for (const [k, v] of [['position', 'fixed'], ['left', '0px'], ['top', '0px'], ['width', '400px'], ['height', '200px'], ['z-index', '1000']]) {
          video.style.setProperty(k, v, 'important');
        }
        waitframe.style.display = 'none';
        control.checked = true;
      });
      await page.mouse.move(100, 150);
      await frame(page);
      assert.deepEqual(await sentJson(page), [{ t: 'm', x: 0.25, y: 0.75, kind: 'move', button: 'left' }]);
    } finally {
      await close();
    }
  });

  it('a press drops the pending move; a move after it is a drag; the release anywhere is clamped', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(session);
      await page.mouse.move(300, 200);
      await page.mouse.move(500, 300);
      await page.mouse.down();
      assert.deepEqual(await sentJson(page), [{ t: 'm', x: 0.5, y: 0.5, kind: 'down', button: 'left' }]);
      await frame(page);
      assert.deepEqual(await sent(page), [], 'no stale move after the press');
      await page.mouse.move(300, 300);
      await frame(page);
      assert.deepEqual(await sentJson(page), [{ t: 'm', x: 0.25, y: 0.5, kind: 'drag', button: 'left' }]);
      await page.mouse.move(950, 20); // outside the surface
      await page.mouse.up();
      await frame(page);
      assert.deepEqual((await sentJson(page)).filter((m) => m.kind !== 'drag'), [{ t: 'm', x: 1, y: 0, kind: 'up', button: 'left' }]);
      await page.mouse.up();
      assert.deepEqual(await sent(page), [], 'a release without a press sends nothing');
    } finally {
      await close();
    }
  });

  it('buttons: secondary is "right", middle is "left"; the context menu is suppressed while Control is on', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(session);
      await page.mouse.move(500, 450);
      for (const [button, name] of [['right', 'right'], ['middle', 'left']]) {
        await page.mouse.down({ button });
        await page.mouse.up({ button });
        assert.deepEqual((await sentJson(page)).map((m) => [m.kind, m.button]), [['down', name], ['up', name]], button);
      }
      const menu = () => page.evaluate(() => {
        const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        canvas.dispatchEvent(ev);
        return ev.defaultPrevented;
      });
      assert.equal(await menu(), true);
      await page.evaluate(() => { control.checked = false; });
      assert.equal(await menu(), false);
      await page.mouse.move(400, 400);
      await page.mouse.down();
      await page.mouse.up();
      await frame(page);
      assert.deepEqual(await sent(page), [], 'nothing is forwarded with Control off');
    } finally {
      await close();
    }
  });
});

describe('wheel', () => {
  const wheel = (page, dx, dy, mode) => page.evaluate(([x, y, m]) => {
    const ev = new WheelEvent('wheel', { deltaX: x, deltaY: y, deltaMode: m, bubbles: true, cancelable: true });
    canvas.dispatchEvent(ev);
    return ev.defaultPrevented;
  }, [dx, dy, mode]);

  it('adds up fractions of lines, sends at most 24 lines a frame and keeps the rest for a later flush', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(session);
      for (let i = 0; i < 3; i++) assert.equal(await wheel(page, 0, 0.3, 1), true);
      await frame(page);
      assert.deepEqual(await sent(page), [], '0.9 lines: nothing yet');
      await wheel(page, 0, 0.3, 1);
      await frame(page);
      assert.deepEqual(await sent(page), ['{"t":"s","dx":0,"dy":1}']);
      await wheel(page, -50, 1200, 0); // pixels: 1.25 lines left, 30 lines down
      await wheel(page, 0, 0, 0);
      await frame(page);
      assert.deepEqual(await sentJson(page), [{ t: 's', dx: -1, dy: 24 }], 'one message a frame');
      await frame(page);
      assert.deepEqual(await sent(page), [], 'the remainder waits for the next wheel event');
      await wheel(page, 0, 0, 0);
      await frame(page);
      assert.deepEqual(await sentJson(page), [{ t: 's', dx: 0, dy: 6 }]);
      await wheel(page, 0, -3, 1);
      await frame(page);
      assert.deepEqual(await sentJson(page), [{ t: 's', dx: 0, dy: -2 }], '0.2 left over from before, then 3 up');
    } finally {
      await close();
    }
  });
});

describe('keyboard', () => {
  const seq = async (page, act) => {
    await act();
    return (await sentJson(page)).map((m) => (m.t === 'k' ? `k${m.code}${m.down ? '+' : '-'}` : m.t === 'u' ? `u:${m.s}` : JSON.stringify(m)));
  };

  it('text for printable keys, the key table for the rest, local for keys outside it', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(session);
      const cases = [
        ['Shift with a letter', async () => { await page.keyboard.down('Shift'); await page.keyboard.press('KeyA'); await page.keyboard.up('Shift'); },
          ['k56+', 'u:A', 'k56-']],
        ['Control with C', async () => { await page.keyboard.down('Control'); await page.keyboard.press('KeyC'); await page.keyboard.up('Control'); },
          ['k59+', 'k8+', 'k8-', 'k59-']],
        ['Alt with a digit', async () => { await page.keyboard.down('Alt'); await page.keyboard.press('Digit5'); await page.keyboard.up('Alt'); },
          ['k58+', 'k23+', 'k23-', 'k58-']],
        ['non-printing keys', async () => { for (const k of ['Enter', 'Backspace', 'Tab', 'ArrowUp', 'ArrowLeft', 'Escape']) await page.keyboard.press(k); },
          ['k36+', 'k36-', 'k51+', 'k51-', 'k48+', 'k48-', 'k126+', 'k126-', 'k123+', 'k123-', 'k53+', 'k53-']],
        ['keys outside the table', async () => { for (const k of ['F1', 'Delete', 'Home', 'PageDown', 'Insert']) await page.keyboard.press(k); }, []],
        // The character as the local layout gives it, whatever the physical key.
        ['text in any language', async () => page.evaluate(() => {
          for (const [key, code] of [['é', 'Digit2'], [' ', 'Space'], ['ก', 'KeyD'], ['😀', 'KeyE']]) {
            window.dispatchEvent(new KeyboardEvent('keydown', { key, code, cancelable: true }));
            window.dispatchEvent(new KeyboardEvent('keyup', { key, code, cancelable: true }));
          }
        }), ['u:é', 'u: ', 'u:ก', 'u:😀']],
        ['automatic repeat', async () => page.evaluate(() => {
          for (let i = 0; i < 3; i++) window.dispatchEvent(new KeyboardEvent('keydown', { key: 'x', code: 'KeyX', repeat: i > 0, cancelable: true }));
          window.dispatchEvent(new KeyboardEvent('keyup', { key: 'x', code: 'KeyX', cancelable: true }));
        }), ['u:x', 'u:x', 'u:x']],
        ['the right-hand modifiers', async () => { for (const k of ['ShiftRight', 'ControlRight', 'AltRight', 'MetaLeft']) await page.keyboard.press(k); },
          ['k60+', 'k60-', 'k62+', 'k62-', 'k61+', 'k61-', 'k55+', 'k55-']],
      ];
      for (const [what, act, want] of cases) assert.deepEqual(await seq(page, act), want, what);

      const prevented = await page.evaluate(() => {
        const press = (init) => {
          const ev = new KeyboardEvent('keydown', { cancelable: true, ...init });
          window.dispatchEvent(ev);
          return ev.defaultPrevented;
        };
        return [press({ key: 'a', code: 'KeyA' }), press({ key: 'Enter', code: 'Enter' }), press({ key: 'F5', code: 'F5' })];
      });
      assert.deepEqual(prevented, [true, true, false], 'forwarded keys lose their local effect, others keep it');
      await sent(page);

      await page.focus('#res');
      assert.deepEqual(await seq(page, async () => { await page.keyboard.press('Backspace'); await page.keyboard.press('KeyZ'); }), [],
        'keys on the resolution selector stay local');
      await page.evaluate(() => { control.checked = false; canvas.focus(); });
      assert.deepEqual(await seq(page, () => page.keyboard.type('ab')), [], 'Control off');
      await page.evaluate(() => { role = null; control.checked = true; });
      assert.deepEqual(await seq(page, () => page.keyboard.type('ab')), [], 'not a viewer');
    } finally {
      await close();
    }
  });

  it('losing the focus releases the eight modifiers, then every other held key and the held button', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(session);
      await page.keyboard.down('Shift');
      await sent(page);
      await page.evaluate(() => window.dispatchEvent(new Event('blur')));
      assert.deepEqual((await sentJson(page)).map((m) => `k${m.code}${m.down ? '+' : '-'}`),
        ['k55-', 'k54-', 'k56-', 'k60-', 'k58-', 'k61-', 'k59-', 'k62-']);
      await page.keyboard.up('Shift');
      await sent(page);
      await page.mouse.move(300, 300);
      await page.mouse.down();
      await page.keyboard.down('ArrowUp');
      await page.keyboard.down('Control');
      await page.keyboard.down('KeyV');
      await sent(page);
      await page.evaluate(() => window.dispatchEvent(new Event('blur')));
      const released = await sentJson(page);
      assert.deepEqual(released.slice(0, 8).map((m) => m.code), [55, 54, 56, 60, 58, 61, 59, 62]);
      assert.deepEqual(released.slice(8), [
        { t: 'k', code: 126, down: false },
        { t: 'k', code: 9, down: false },
        { t: 'm', x: 0.25, y: 0.5, kind: 'up', button: 'left' },
      ]);
      await page.mouse.up();
      assert.deepEqual(await sent(page), [], 'the button was already released');
      await page.evaluate(() => { control.checked = false; window.dispatchEvent(new Event('blur')); });
      assert.deepEqual(await sent(page), [], 'nothing with forwarding off');
    } finally {
      await close();
    }
  });
});

describe('routing, resolution and Control', () => {
  it('without an open channel the messages become the input commands; the resolution is sent ungated', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(session);
      await page.evaluate(() => { jsDC.readyState = 'connecting'; });
      await page.mouse.move(500, 300);
      await frame(page);
      await page.keyboard.press('Enter');
      await page.keyboard.type('q');
      await page.evaluate(() => canvas.dispatchEvent(new WheelEvent('wheel', { deltaY: 2, deltaMode: 1, bubbles: true, cancelable: true })));
      await frame(page);
      await page.evaluate(() => { control.checked = false; });
      await page.selectOption('#res', '1440');
      assert.deepEqual(await sent(page), [], 'nothing on a channel that is not open');
      const names = ['send_mouse', 'send_key', 'send_text', 'send_scroll', 'send_res'];
      const got = {};
      for (const n of names) got[n] = (await calls(page, n)).map((c) => c.args);
      assert.deepEqual(got, {
        send_mouse: [{ x: 0.5, y: 0.5, kind: 'move', button: 'left' }],
        send_key: [{ code: 36, down: true }, { code: 36, down: false }],
        send_text: [{ s: 'q' }],
        send_scroll: [{ dx: 0, dy: 2 }],
        send_res: [{ p: 1440 }],
      });
      assert.equal(await page.evaluate(() => document.activeElement.id), 'screen-canvas', 'the focus goes back to the picture');
      await page.evaluate(() => { jsDC.readyState = 'open'; });
      await page.selectOption('#res', '720');
      assert.deepEqual(await sent(page), ['{"t":"r","p":720}']);
    } finally {
      await close();
    }
  });

  it('Control marks both surfaces as controllable', async () => {
    const { page, close } = await suite.open();
    try {
      await page.evaluate(session, { ticked: false });
      const marks = () => page.evaluate(() => [canvas.classList.contains('controllable'), video.classList.contains('controllable')]);
      assert.deepEqual(await marks(), [false, false]);
      await page.click('#control', { force: true }).catch(() => page.evaluate(() => { control.click(); }));
      assert.deepEqual(await marks(), [true, true]);
    } finally {
      await close();
    }
  });
});

describe('fullscreen', () => {
  const fsState = (page) => page.evaluate(() => ({
    nativeFs, body: document.body.classList.contains('fs'), hot: !document.getElementById('fsHotzone').hidden,
    expand: !fsBtn.querySelector('.i-expand').hidden, shrink: !fsBtn.querySelector('.i-shrink').hidden,
  }));

  it('the button, the shortcut and the layout, which holds only while a session is on the stage', async () => {
    const { page, close } = await suite.open({ fsWindow: true });
    try {
      assert.equal(await page.evaluate(() => fsBtn.hidden), false);
      assert.equal(await page.getAttribute('#fsBtn', 'title'), 'Fullscreen (Ctrl+Shift+F)');
      await page.keyboard.press('Control+Shift+KeyF');
      await settle(page);
      assert.deepEqual(await fsState(page), { nativeFs: true, body: false, hot: false, expand: false, shrink: true },
        'a fullscreen window on the home screen keeps the normal layout');
      await page.evaluate(session);
      assert.deepEqual(await fsState(page), { nativeFs: true, body: true, hot: true, expand: false, shrink: true }, 'a session switches at once');
      // With Control on, Escape belongs to the host; the shortcut never does.
      await page.keyboard.press('Escape');
      await settle(page);
      assert.deepEqual((await sentJson(page)).map((m) => m.code), [53, 53]);
      assert.equal((await fsState(page)).nativeFs, true);
      await page.keyboard.press('Control+Shift+KeyF');
      await settle(page);
      assert.deepEqual((await sentJson(page)).map((m) => `${m.code}${m.down ? '+' : '-'}`), ['59+', '56+', '56-', '59-'], 'F never goes');
      assert.equal((await fsState(page)).nativeFs, false);
      await page.evaluate(() => fsBtn.click());
      await settle(page);
      assert.equal((await fsState(page)).nativeFs, true);
      await page.evaluate(() => { control.checked = false; });
      await page.keyboard.press('Escape');
      await settle(page);
      assert.deepEqual(await fsState(page), { nativeFs: false, body: false, hot: false, expand: true, shrink: false }, 'Escape with Control off');
      assert.deepEqual(await sent(page), []);
      assert.deepEqual(await page.evaluate(() => window.__fake.window.sets), [true, false, true, false]);
      const lines = (await vlogLines(page)).filter((l) => l.startsWith('fullscreen'));
      assert.deepEqual(lines, ['fullscreen -> on', 'fullscreen -> off', 'fullscreen -> on', 'fullscreen -> off']);
    } finally {
      await close();
    }
  });

  it('follows the window when the system changes it, logs a refusal, and leaves fullscreen when the session ends', async () => {
    const { page, close } = await suite.open({ fsWindow: true });
    try {
      await page.evaluate(session);
      await page.evaluate(() => { window.__fake.window.fullscreen = true; window.__fake.resize(); });
      await settle(page);
      assert.equal((await fsState(page)).body, true);
      await page.evaluate(() => { window.__fake.window.failNext = 'not allowed'; });
      await page.evaluate(() => fsBtn.click());
      await settle(page);
      assert.equal((await fsState(page)).nativeFs, true, 'a refusal changes nothing');
      assert.ok((await vlogLines(page)).includes('fullscreen failed: not allowed'));
      await page.evaluate(() => document.getElementById('stop').click());
      await settle(page);
      assert.deepEqual(await fsState(page), { nativeFs: false, body: false, hot: false, expand: true, shrink: false });
    } finally {
      await close();
    }
  });

  it('the session bar slides in after a 250 ms dwell on the top strip, not during a drag', async () => {
    const { page, close } = await suite.open({ fsWindow: true });
    try {
      await page.evaluate(session);
      await page.keyboard.press('Control+Shift+KeyF');
      await settle(page);
      await sent(page);
      const revealed = () => page.evaluate(() => topbar.classList.contains('reveal'));
      const hot = (what) => page.evaluate((w) => fsHotzone.dispatchEvent(new MouseEvent(w)), what);
      await hot('mouseenter');
      await page.clock.runFor(249);
      assert.equal(await revealed(), false);
      await page.clock.runFor(1);
      assert.equal(await revealed(), true);
      await page.evaluate(() => topbar.dispatchEvent(new MouseEvent('mouseleave')));
      assert.equal(await revealed(), false);
      await hot('mouseenter');
      await page.clock.runFor(200);
      await hot('mouseleave');
      await page.clock.runFor(500);
      assert.equal(await revealed(), false, 'leaving before the dwell cancels it');
      await page.mouse.move(500, 450);
      await page.mouse.down();
      await hot('mouseenter');
      await page.clock.runFor(500);
      assert.equal(await revealed(), false, 'not while a button is held');
      await page.mouse.up();
      await page.focus('#res');
      assert.equal(await revealed(), true, 'a focused control keeps the bar');
    } finally {
      await close();
    }
  });

  it('without the window interface the button stays hidden and the shortcut does nothing', async () => {
    const { page, close } = await suite.open();
    try {
      assert.equal(await page.evaluate(() => fsBtn.hidden), true);
      await page.keyboard.press('Control+Shift+KeyF');
      await settle(page);
      assert.equal(await page.evaluate(() => nativeFs), false);
    } finally {
      await close();
    }
  });
});
