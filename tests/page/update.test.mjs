// The update banner: when the page checks, what the banner shows, and the download, installation
// and relaunch behind its button, through the shell's own updater and process page scripts.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, settle, calls, text, vlogLines } from './harness.mjs';

const suite = pageSuite();

const CHECK = 'plugin:updater|check';
const INSTALL = 'plugin:updater|download_and_install';
const RELAUNCH = 'plugin:process|restart';
const release = (body) => ({ rid: 7, currentVersion: '0.2.17', version: '0.3.0', date: null, body, rawJson: {} });

const updatePage = (script, options = {}) => ({ shellServices: true, ...options, script });
const checks = async (page) => (await calls(page, CHECK)).length;
const updateLines = async (page) => (await vlogLines(page)).filter((l) => l.startsWith('update'));
const bannerShown = (page) => page.evaluate(() => !document.getElementById('update-box').classList.contains('hidden'));

describe('update checks', () => {
  it('checks 4 s after load, every 6 hours and on becoming visible, never two at once', async () => {
    await suite.withPage(updatePage({ [CHECK]: { hold: true } }), async (page) => {
      await page.clock.runFor(3999);
      assert.equal(await checks(page), 0);
      await page.clock.runFor(2);
      assert.equal(await checks(page), 1, 'the first check needs no visibility change');
      await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      assert.equal(await checks(page), 1, 'a check is running');
      await page.evaluate((n) => window.__fake.settle(n, { value: null }), CHECK);
      await settle(page);
      assert.deepEqual(await updateLines(page), ['update check: up to date']);
      assert.equal(await bannerShown(page), false);
      await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      assert.equal(await checks(page), 2);
      await page.evaluate((n) => window.__fake.settle(n, { error: 'offline' }), CHECK);
      await settle(page);
      assert.deepEqual(await updateLines(page), ['update check: up to date'], 'a failed check is silent');
      await page.clock.runFor(6 * 3600 * 1000 - 4002); // the interval counts from load
      assert.equal(await checks(page), 2);
      await page.clock.runFor(2);
      assert.equal(await checks(page), 3, 'the six-hour interval');
    });
  });

  const notes = [
    ['300 characters of notes show their first 120', 'é'.repeat(300), 'é'.repeat(120)],
    ['no notes show an empty note', null, ''],
    ['notes are text, not markup', '<img src=x onerror="window.__pwned=1">', '<img src=x onerror="window.__pwned=1">'],
  ];
  for (const [name, body, note] of notes) {
    it(`an update shows the banner: ${name}`, async () => {
      await suite.withPage(updatePage({ [CHECK]: { value: release(body) } }), async (page) => {
        await page.clock.runFor(4001);
        await settle(page);
        assert.ok(await bannerShown(page));
        assert.equal(await text(page, '#update-title'), 'Update 0.3.0 available');
        assert.equal(await text(page, '#update-note'), note);
        assert.equal(await page.$$eval('#update-note *', (els) => els.length), 0);
        assert.deepEqual(await updateLines(page), ['update check: 0.3.0 available']);
      });
    });
  }

  it('without the shell update interface there is no banner and no update line', async () => {
    await suite.withPage({ script: {} }, async (page) => {
      await page.clock.runFor(10_000);
      await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      await settle(page);
      assert.equal(await bannerShown(page), false);
      assert.deepEqual(await updateLines(page), []);
      assert.equal(await checks(page), 0);
    });
  });
});

describe('installing an update', () => {
  it('downloads with progress, installs and relaunches, and a second click starts nothing', async () => {
    const script = { [CHECK]: { value: release('Better.') }, [INSTALL]: { hold: true }, [RELAUNCH]: { hold: true } };
    await suite.withPage(updatePage(script), async (page) => {
      await page.clock.runFor(4001);
      await settle(page);
      await page.click('#update-btn');
      await settle(page);
      assert.equal(await text(page, '#update-note'), 'Downloading…');
      const sent = await calls(page, INSTALL);
      assert.equal(sent.length, 1);
      assert.equal(sent[0].args.rid, 7);
      await page.click('#update-btn', { force: true });
      await page.evaluate(() => installUpdate({ version: 'x', downloadAndInstall: () => Promise.resolve() }));
      await settle(page);
      assert.equal((await calls(page, INSTALL)).length, 1, 'one installation at a time');
      for (const message of [{ event: 'Started', data: { contentLength: null } }, { event: 'Progress', data: { chunkLength: 1000 } },
        { event: 'Progress', data: { chunkLength: 24 } }, { event: 'Finished' }]) {
        await page.evaluate(([n, m]) => window.__fake.message(n, m), [INSTALL, message]);
      }
      await page.evaluate((n) => window.__fake.settle(n, { value: null }), INSTALL);
      await settle(page);
      assert.equal((await calls(page, RELAUNCH)).length, 1);
      assert.deepEqual(await updateLines(page), ['update check: 0.3.0 available', 'update: downloading and installing 0.3.0',
        'update: download started (? bytes)', 'update: download finished (1024 bytes), installing', 'update: installed — relaunching']);
      await page.evaluate((n) => window.__fake.settle(n, { value: null }), RELAUNCH);
      await settle(page);
      await page.click('#update-btn', { force: true });
      await settle(page);
      assert.equal((await calls(page, INSTALL)).length, 1, 'an installed update is not installed again');
    });
  });

  it('a failure shows and logs its text, and another click tries again', async () => {
    const script = { [CHECK]: { value: release('') },
      [INSTALL]: { list: [{ error: 'the release signature does not verify' }, { value: null }] }, [RELAUNCH]: { error: 'cannot relaunch' } };
    await suite.withPage(updatePage(script), async (page) => {
      await page.clock.runFor(4001);
      await settle(page);
      await page.click('#update-btn');
      await settle(page);
      assert.equal(await text(page, '#update-note'), 'Update failed: the release signature does not verify');
      assert.ok((await updateLines(page)).includes('update failed: the release signature does not verify'));
      assert.equal(await page.isDisabled('#update-btn'), false);
      await page.click('#update-btn');
      await settle(page);
      assert.equal((await calls(page, INSTALL)).length, 2);
      assert.equal(await text(page, '#update-note'), 'Update failed: cannot relaunch', 'a failed relaunch shows too');
      assert.ok(await bannerShown(page), 'the banner stays');
    });
  });
});
