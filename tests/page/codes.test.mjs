// Generated codes and the viewer's six code cells.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, openPage, settle, calls, text } from './harness.mjs';

let server, url, browser, session, page;
before(async () => {
  ({ server, url } = await startServer());
  browser = await launch();
  // A web view without RTCPeerConnection: joining by code goes through the back end's command.
  session = await openPage(browser, url, { noPeerConnection: true });
  page = session.page;
});
after(async () => {
  await session?.close();
  await browser?.close();
  server?.close();
});

const cellValues = () => page.$$eval('#viewerCells input', (cells) => cells.map((c) => c.value));
const filled = () => page.$$eval('#viewerCells input', (cells) => cells.map((c) => c.classList.contains('filled')));
const focused = () => page.evaluate(() => viewerInputs.indexOf(document.activeElement));
async function freshViewerPane() {
  await page.evaluate(() => beViewer());
  await page.clock.runFor(20); // the first cell takes the focus on the next animation frame
}
function paste(index, data) {
  return page.evaluate(([i, t]) => {
    const dt = new DataTransfer();
    dt.setData('text/plain', t);
    viewerInputs[i].focus();
    viewerInputs[i].dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, [index, data]);
}

describe('generated codes', () => {
  it('have six characters from the 31-character alphabet, and every character turns up', async () => {
    const codes = await page.evaluate(() => Array.from({ length: 3000 }, () => genCode()));
    const seen = new Set();
    for (const code of codes) {
      assert.match(code, /^[ABCDEFGHJKMNPQRSTUVWXYZ23456789]{6}$/);
      for (const ch of code) seen.add(ch);
    }
    assert.equal(seen.size, 31);
    assert.ok(new Set(codes).size > 2990, 'codes repeat far too often');
  });

  it('the host pane shows the code one cell per character', async () => {
    await page.evaluate(() => paintHostCells('AB3XY9'));
    assert.deepEqual(await page.$$eval('#hostCells .cell', (c) => c.map((x) => x.textContent)), ['A', 'B', '3', 'X', 'Y', '9']);
  });
});

describe('viewer code cells', () => {
  it('focus the first cell when the pane opens; labels name each position', async () => {
    await freshViewerPane();
    assert.equal(await focused(), 0);
    assert.deepEqual(await page.$$eval('#viewerCells input', (c) => c.map((x) => x.getAttribute('aria-label'))),
      [1, 2, 3, 4, 5, 6].map((n) => `Code character ${n}`));
  });

  it('typing upper-cases, marks filled and moves on; a hyphen leaves the cell empty and the focus put', async () => {
    await freshViewerPane();
    await page.keyboard.type('a');
    assert.deepEqual(await cellValues(), ['A', '', '', '', '', '']);
    assert.deepEqual(await filled(), [true, false, false, false, false, false]);
    assert.equal(await focused(), 1);
    await page.keyboard.type('-');
    assert.deepEqual(await cellValues(), ['A', '', '', '', '', '']);
    assert.equal(await focused(), 1);
    await page.keyboard.type('b7é');
    assert.deepEqual(await cellValues(), ['A', 'B', '7', '', '', '']);
    assert.equal(await focused(), 3, 'an accented letter is no code character');
    // Letters that generated codes never hold are still accepted.
    await page.keyboard.type('o01');
    assert.deepEqual(await cellValues(), ['A', 'B', '7', 'O', '0', '1']);
    assert.equal(await focused(), 5, 'no cell after the sixth');
  });

  it('a character typed into a filled cell replaces it', async () => {
    await freshViewerPane();
    await page.keyboard.type('abc');
    await page.focus('#viewerCells input:nth-child(2)');
    await page.keyboard.type('z');
    assert.deepEqual(await cellValues(), ['A', 'Z', 'C', '', '', '']);
  });

  const pastes = [
    { name: 'ab-12 cd into the third cell', at: 2, text: 'ab-12 cd', cells: ['', '', 'A', 'B', '1', '2'], focus: 5 },
    { name: 'xy into the first cell', at: 0, text: 'xy', cells: ['X', 'Y', '', '', '', ''], focus: 2 },
    { name: 'only punctuation', at: 1, text: '--- !', cells: ['', '', '', '', '', ''], focus: 1 },
    { name: 'a whole code with spaces', at: 0, text: ' k7m 2qp\n', cells: ['K', '7', 'M', '2', 'Q', 'P'], focus: 5 },
  ];
  for (const c of pastes) {
    it(`paste: ${c.name}`, async () => {
      await freshViewerPane();
      await paste(c.at, c.text);
      await settle(page);
      assert.deepEqual(await cellValues(), c.cells);
      assert.deepEqual(await filled(), c.cells.map((v) => v !== ''));
      assert.equal(await focused(), c.focus);
      assert.equal((await calls(page, 'viewer_connect_signal')).length, 0, 'a paste does not connect');
    });
  }

  it('Backspace in an empty cell empties and focuses the one before; in the first cell it does nothing', async () => {
    await freshViewerPane();
    await page.keyboard.type('abc');
    assert.equal(await focused(), 3);
    await page.keyboard.press('Backspace');
    assert.deepEqual(await cellValues(), ['A', 'B', '', '', '', '']);
    assert.deepEqual(await filled(), [true, true, false, false, false, false]);
    assert.equal(await focused(), 2);
    await page.focus('#viewerCells input:nth-child(2)');
    await page.keyboard.press('Backspace'); // filled: deletes as usual, focus stays
    assert.deepEqual(await cellValues(), ['A', '', '', '', '', '']);
    assert.equal(await focused(), 1);
    await page.focus('#viewerCells input:nth-child(1)');
    await page.keyboard.press('End');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace');
    assert.deepEqual(await cellValues(), ['', '', '', '', '', '']);
    assert.equal(await focused(), 0);
  });

  it('arrows move one cell and stop at the ends', async () => {
    await freshViewerPane();
    await page.keyboard.press('ArrowLeft');
    assert.equal(await focused(), 0);
    for (let i = 0; i < 7; i++) await page.keyboard.press('ArrowRight');
    assert.equal(await focused(), 5);
    await page.keyboard.press('ArrowLeft');
    assert.equal(await focused(), 4);
  });

  it('Enter connects; with fewer than six characters the connect refuses without a command', async () => {
    await freshViewerPane();
    await page.keyboard.type('abcde');
    await page.keyboard.press('Enter');
    await settle(page);
    assert.equal(await text(page, '#viewerSub'), "Enter all 6 characters of the host's code.");
    assert.ok(await page.$eval('#viewerSub', (e) => e.classList.contains('err')));
    assert.equal((await calls(page, 'viewer_connect_signal')).length, 0);
    await page.keyboard.type('f');
    await page.keyboard.press('Enter');
    await settle(page);
    const sent = await calls(page, 'viewer_connect_signal');
    assert.equal(sent.length, 1);
    assert.equal(sent[0].args.code, 'ABCDEF');
  });
});
