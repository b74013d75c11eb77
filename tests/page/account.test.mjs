// The account pane: the sign-in sub-states, sign-in and its error wording, two-factor enrolment
// with the QR code, the device list and its connects, availability, the unattended-host switches,
// the nickname, and the host side's banner and status.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, settle, calls, text, visible, vlogLines } from './harness.mjs';

const suite = pageSuite();

const SIGNED_OUT = { signed_in: false, email: '', enrolled: false, has_session: false, advertising: false };
const NEEDS_ENROL = { signed_in: true, email: 'a@b.c', enrolled: false, has_session: false, advertising: false };
const NEEDS_CODE = { signed_in: true, email: '', enrolled: true, has_session: false, advertising: false };
const READY = { signed_in: true, email: 'a@b.c', enrolled: true, has_session: true, advertising: false };
const PREFS = { auto_available: false, autostart: false, device_nickname: 'Desk' };
const ENROLL = { otpauth_url: 'otpauth://totp/Kelvora:a%40b.c?secret=JBSWY3DPEHPK3PXP&issuer=Kelvora',
  secret_base32: 'JBSWY3DPEHPK3PXP' };

// The account pane opened through "My devices" on a page whose back end reports `state`.
async function accountPane(page) {
  await settle(page);
  await page.click('#segDevices');
  await settle(page);
}

const devicePage = (script = {}, options = {}) => ({
  ...options,
  script: { auth_status: { value: READY }, prefs_get: { value: PREFS }, ...script },
});

// The switches' checkboxes are invisible: the user clicks their label.
const flip = (page, id) => page.click(`label:has(${id})`);

const shown = (page, ids) => Promise.all(ids.map((id) => visible(page, id)));

describe('sign-in state', () => {
  const ROWS = ['#rowSignIn', '#rowEnroll', '#rowVerify', '#rowReady', '#rowSignOut', '#authWho', '#enrollScan'];
  const cases = [
    { name: 'signed out', state: SIGNED_OUT, rows: [true, false, false, false, false, false, false],
      lead: 'Sign in to connect your own devices', who: '', strip: 'out' },
    { name: 'needs enrolment', state: NEEDS_ENROL, rows: [false, true, false, false, true, true, false],
      lead: 'Sign in to connect your own devices', who: 'Signed in as a@b.c', strip: 'out' },
    { name: 'needs a code (no address)', state: NEEDS_CODE, rows: [false, false, true, false, true, true, false],
      lead: 'Sign in to connect your own devices', who: 'Signed in as your account', strip: 'out' },
    { name: 'ready', state: READY, rows: [false, false, false, true, true, true, false],
      lead: 'Your account', who: 'Signed in as a@b.c', strip: 'in' },
  ];
  for (const c of cases) {
    it(`shows the sub-state: ${c.name}`, async () => {
      await suite.withPage(devicePage({ auth_status: { value: c.state } }), async (page) => {
        await accountPane(page);
        assert.deepEqual(await shown(page, ROWS), c.rows);
        assert.equal(await text(page, '#authLead'), c.lead);
        if (c.who) assert.equal(await text(page, '#authWho'), c.who);
        assert.equal(await page.evaluate(() => !document.getElementById('introSignedRow').hidden), c.strip === 'in');
        assert.equal(await page.evaluate(() => !document.getElementById('introSignedOutRow').hidden), c.strip === 'out');
        if (c.strip === 'in') assert.equal(await text(page, '#introSignedAs'), 'Signed in as a@b.c');
        // Only the ready state lists devices and reads the preferences.
        assert.equal((await calls(page, 'list_my_devices')).length > 0, c.strip === 'in');
        assert.equal((await calls(page, 'prefs_get')).length > 0, c.strip === 'in');
      });
    });
  }

  it('the availability switch follows `advertising` only when the state carries it', async () => {
    await suite.withPage(devicePage(), async (page) => {
      await accountPane(page);
      const toggle = () => page.isChecked('#availToggle');
      assert.equal(await toggle(), false);
      await page.evaluate((st) => renderAuth({ ...st, advertising: true }), READY);
      assert.equal(await toggle(), true, 'advertising turns it on though the user never touched it');
      await page.evaluate(({ advertising, ...st }) => renderAuth(st), READY);
      assert.equal(await toggle(), true, 'a state without the field leaves it alone');
    });
  });

  it('"auth-restored" shows the restored state; sign-out asks the state again', async () => {
    await suite.withPage(devicePage({ auth_status: { list: [{ value: SIGNED_OUT }, { value: SIGNED_OUT }] },
      auth_sign_out: { error: 'offline' } }), async (page) => {
      await accountPane(page);
      await page.evaluate((st) => window.__fake.emit('auth-restored', st), READY);
      assert.ok(await visible(page, '#rowReady'));
      await page.evaluate(() => window.__fake.emit('auth-restored', null));
      assert.ok(await visible(page, '#rowReady'), 'an event without a payload changes nothing');
      await page.click('#signOutBtn');
      await settle(page);
      assert.equal((await calls(page, 'auth_sign_out')).length, 1);
      assert.ok(await visible(page, '#rowSignIn'), 'a failed sign-out is ignored and the state asked again');
    });
  });
});

describe('sign-in and its errors', () => {
  const cases = [
    ['HTTP 503', "Sign-in isn't available on this server yet."],
    ['account server: service unavailable', "Sign-in isn't available on this server yet."],
    ['cannot reach the sign-in server: connect: Connection refused', "Can't reach the sign-in server — check your connection."],
    ['error sending request for url', "Can't reach the sign-in server — check your connection."],
    ['DNS ERROR: no such host', "Can't reach the sign-in server — check your connection."],
    ['request Timed Out', "Can't reach the sign-in server — check your connection."],
    ['Google sign-in failed: token exchange', 'Google sign-in failed: token exchange'],
    ['Google sign-in failed: the browser did not come back from Google in time — please try again',
      'Google sign-in failed: the browser did not come back from Google in time — please try again'],
    ['<b>bold</b> reason', '<b>bold</b> reason'],
  ];
  it('waits for Google with the button disabled, then maps each failure text', async () => {
    await suite.withPage({ script: { auth_sign_in: { hold: true } } }, async (page) => {
      await accountPane(page);
      for (const [error, shownText] of cases) {
        await page.click('#signInBtn');
        await settle(page);
        assert.ok(await page.isDisabled('#signInBtn'));
        assert.equal(await text(page, '#signInBtn .gsi-label'), 'Waiting for Google…');
        await page.evaluate((e) => window.__fake.settle('auth_sign_in', { error: e }), error);
        await settle(page);
        assert.equal(await text(page, '#authErr'), shownText, error);
        assert.ok(await visible(page, '#authErr'));
        assert.equal(await page.$$eval('#authErr *', (els) => els.length), 0, 'server text is never markup');
        assert.equal(await page.isDisabled('#signInBtn'), false);
        assert.equal(await text(page, '#signInBtn .gsi-label'), 'Sign in with Google');
      }
      await page.click('#signInBtn');
      await page.evaluate((st) => window.__fake.settle('auth_sign_in', { value: st }), NEEDS_ENROL);
      await settle(page);
      assert.ok(await visible(page, '#rowEnroll'));
      assert.equal(await visible(page, '#authErr'), false, 'showing a state clears the error line');
    });
  });
});

describe('two-factor enrolment', () => {
  it('shows the key and its QR code, sends the trimmed code and clears the key once enrolled', async () => {
    const script = { auth_status: { value: NEEDS_ENROL }, auth_begin_enroll: { value: ENROLL }, auth_submit_totp: { hold: true },
      prefs_get: { value: PREFS } };
    await suite.withPage({ script }, async (page) => {
      await accountPane(page);
      await page.click('#enrollBtn');
      await settle(page);
      assert.equal(await text(page, '#totpSecret'), ENROLL.secret_base32);
      assert.ok(await visible(page, '#enrollScan'));
      assert.ok(await visible(page, '#rowVerify'));
      assert.equal(await page.evaluate(() => document.activeElement.id), 'totpCode');
      const qr = await page.evaluate(() => {
        const svg = document.querySelector('#totpQr > svg');
        return svg && { n: document.getElementById('totpQr').children.length, viewBox: svg.getAttribute('viewBox'),
          width: svg.getAttribute('width'), scripts: svg.querySelectorAll('script').length, path: svg.querySelectorAll('path').length };
      });
      assert.ok(qr, 'an SVG in the QR box');
      assert.equal(qr.n, 1);
      assert.equal(qr.width, null, 'the scalable form fills the box');
      assert.match(qr.viewBox, /^0 0 \d+ \d+$/);
      assert.deepEqual([qr.scripts, qr.path], [0, 1]);

      await page.fill('#totpCode', '12345');
      await page.click('#verifyBtn');
      assert.equal(await text(page, '#authErr'), 'Enter the 6-digit code.');
      assert.equal((await calls(page, 'auth_submit_totp')).length, 0);

      // The box holds six characters; a pasted value can still carry blanks around them.
      await page.evaluate(() => { totpCode.value = ' 123456 '; });
      await page.press('#totpCode', 'Enter');
      await settle(page);
      assert.deepEqual((await calls(page, 'auth_submit_totp')).map((c) => c.args), [{ code: '123456' }]);
      assert.ok(await page.isDisabled('#verifyBtn'));
      await page.press('#totpCode', 'Enter');
      assert.equal((await calls(page, 'auth_submit_totp')).length, 1, 'one code in flight at a time');
      await page.evaluate((st) => window.__fake.settle('auth_submit_totp', { value: st }), READY);
      await settle(page);
      assert.ok(await visible(page, '#rowReady'));
      assert.equal(await page.inputValue('#totpCode'), '');
      // The key is a secret: nothing of it stays in the page.
      assert.equal(await text(page, '#totpSecret'), '');
      assert.equal(await page.evaluate(() => document.getElementById('totpQr').childNodes.length), 0);
      assert.equal(await page.evaluate((k) => document.body.innerHTML.includes(k), ENROLL.secret_base32), false);
    });
  });

  it('a refused code keeps the enrolment open; the QR box stays empty without an address', async () => {
    const script = { auth_status: { value: NEEDS_ENROL }, auth_begin_enroll: { value: { otpauth_url: '', secret_base32: 'ABC' } },
      auth_submit_totp: { error: 'HTTP 401' } };
    await suite.withPage({ script }, async (page) => {
      await accountPane(page);
      await page.click('#enrollBtn');
      await settle(page);
      assert.equal(await page.evaluate(() => document.getElementById('totpQr').childNodes.length), 0);
      assert.equal(await text(page, '#totpSecret'), 'ABC', 'the key beside it still serves');
      await page.fill('#totpCode', '000000');
      await page.click('#verifyBtn');
      await settle(page);
      assert.equal(await text(page, '#authErr'), 'HTTP 401');
      assert.equal(await text(page, '#totpSecret'), 'ABC');
      assert.equal(await page.isDisabled('#verifyBtn'), false);
      // A later showing of the same state closes the block, and the key goes with it.
      await page.evaluate((st) => renderAuth(st), NEEDS_ENROL);
      assert.deepEqual([await visible(page, '#enrollScan'), await visible(page, '#rowVerify'), await text(page, '#totpSecret')],
        [false, false, '']);
    });
  });
});

describe('device list', () => {
  const DEVICES = [
    { device_id: 'd1', name: '<img src=x onerror="window.__pwned=1">', paired: true },
    { device_id: 'd2', name: '', paired: false },
  ];
  const rows = (page) => page.$$eval('#devList .devrow', (els) => els.map((row) => ({
    name: row.querySelector('.devname').textContent,
    button: row.querySelector('button').textContent,
    title: row.querySelector('button').title,
    markup: row.querySelectorAll('img').length,
  })));

  it('shows names as text, "Device" for none, and the empty line for an empty list', async () => {
    await suite.withPage(devicePage({ list_my_devices: { value: DEVICES } }), async (page) => {
      await accountPane(page);
      assert.deepEqual(await rows(page), [
        { name: DEVICES[0].name, button: 'Connect', title: 'Already linked — no code needed', markup: 0 },
        { name: 'Device', button: 'Connect…', title: 'First link needs a 2FA code', markup: 0 },
      ]);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await page.evaluate(() => window.__fake.answer('list_my_devices', { list: [{ value: [] }, { error: 'not signed in' }] }));
      await page.click('#refreshDevices');
      await settle(page);
      assert.equal(await text(page, '#devList'), 'No other devices online.');
      await page.click('#refreshDevices');
      await settle(page);
      assert.equal(await text(page, '#devList'), 'No other devices online.', 'a failed refresh keeps the list');
    });
  });

  it('an unpaired device asks for six digits and connects on the canvas path without a peer connection', async () => {
    await suite.withPage(devicePage({ list_my_devices: { value: DEVICES }, connect_my_device: { list: [{ error: 'HTTP 403' }, { value: null }] } },
      { noPeerConnection: true }), async (page) => {
      await accountPane(page);
      const second = '#devList .devrow:nth-child(2)';
      await page.click(`${second} button`);
      assert.equal(await page.evaluate(() => document.activeElement.placeholder), '2FA code');
      await page.fill(`${second} input`, '12345');
      await page.click(`${second} button`);
      await settle(page);
      assert.equal((await calls(page, 'connect_my_device')).length, 0, 'five digits send nothing');
      await page.fill(`${second} input`, '654321 ');
      await page.press(`${second} input`, 'Enter');
      await settle(page);
      assert.equal(await text(page, '#authErr'), 'HTTP 403');
      assert.equal(await text(page, `${second} button`), 'Connect…', 'a failure renders the list again');
      await page.click(`${second} button`);
      await page.fill(`${second} input`, '654321');
      await page.click(`${second} button`);
      await settle(page);
      const sent = (await calls(page, 'connect_my_device')).map((c) => c.args);
      assert.equal(sent.length, 2);
      assert.equal(sent[1].target, 'd2');
      assert.equal(sent[1].totp, '654321');
      assert.match(sent[1].frames, /^__CHANNEL__:/);
      assert.ok(await visible(page, '#stage'));
      assert.ok((await calls(page, 'take_frame')).length >= 1);
      assert.ok((await vlogLines(page)).includes('path = canvas fallback (device flow, no RTCPeerConnection)'));
    });
  });

  it('a paired device refused for want of a code turns its row into the code entry', async () => {
    await suite.withPage(devicePage({ list_my_devices: { value: DEVICES }, connect_my_device: { hold: true } },
      { noPeerConnection: true }), async (page) => {
      await accountPane(page);
      const first = '#devList .devrow:nth-child(1)';
      await page.click(`${first} button`);
      await settle(page);
      assert.equal(await text(page, `${first} button`), 'Waiting for the host…');
      assert.ok(await page.isDisabled(`${first} button`));
      assert.deepEqual((await calls(page, 'connect_my_device')).map((c) => [c.args.target, c.args.totp]), [['d1', '']]);
      await page.evaluate(() => window.__fake.settle('connect_my_device', { error: 'this pairing needs a fresh 2fa code' }));
      await settle(page);
      assert.equal(await text(page, '#statusText'), 'This pairing needs a fresh 2FA code once more');
      assert.equal(await page.getAttribute('#statusPill', 'data-state'), '');
      assert.equal(await page.getAttribute(`${first} input`, 'placeholder'), '2FA code');
      assert.equal(await text(page, `${first} .devname`), DEVICES[0].name);
    });
  });

  it('Low-latency mode takes the canvas path although the web view has a peer connection', async () => {
    await suite.withPage(devicePage({ list_my_devices: { value: DEVICES }, connect_my_device: { value: null } }), async (page) => {
      await accountPane(page);
      await page.check('#lowLatToggle');
      await page.click('#devList .devrow:nth-child(1) button');
      await settle(page);
      assert.equal((await calls(page, 'connect_my_device')).length, 1);
      assert.equal((await calls(page, 'connect_my_device_begin')).length, 0);
      assert.ok((await vlogLines(page)).includes('path = canvas LOW-LATENCY (device flow, render-on-arrival)'));
      assert.equal(await page.evaluate(() => surface === canvas && inSession), true);
    });
  });

  it('a failed answer on the native path aborts the connect and closes the page connection before the error shows', async () => {
    const script = { list_my_devices: { value: DEVICES }, connect_my_device_abort: { hold: true },
      connect_my_device_begin: { value: { ice_servers: [], offer: 'not an SDP' } } };
    await suite.withPage(devicePage(script), async (page) => {
      await accountPane(page);
      await page.click('#devList .devrow:nth-child(1) button');
      await settle(page);
      await page.clock.runFor(10);
      assert.ok((await vlogLines(page)).includes('path = native <video> (device flow)'));
      assert.deepEqual((await calls(page, 'connect_my_device_begin')).map((c) => c.args), [{ target: 'd1', totp: '' }]);
      assert.equal((await calls(page, 'connect_my_device_abort')).length, 1, 'sent, and not waited for');
      assert.equal(await page.evaluate(() => jsPC), null);
      assert.notEqual(await text(page, '#authErr'), '');
      assert.ok(await visible(page, '#authErr'));
      assert.equal(await visible(page, '#stage'), false);
    });
  });
});

describe('availability, unattended host and nickname', () => {
  it('the switches call the back end and flip back when it refuses', async () => {
    const script = { presence_start: { list: [{ value: null }, { error: 'cannot reach the sign-in server: x' }] },
      presence_stop: { value: null }, prefs_set: { list: [{ error: 'could not change launch-at-login: denied' }, { value: null }] } };
    await suite.withPage(devicePage(script), async (page) => {
      await accountPane(page);
      const listed = (await calls(page, 'list_my_devices')).length;
      await flip(page, '#availToggle');
      await settle(page);
      assert.equal((await calls(page, 'presence_start')).length, 1);
      assert.equal((await calls(page, 'list_my_devices')).length, listed + 1, 'the list is asked again');
      await flip(page, '#availToggle');
      await settle(page);
      assert.equal((await calls(page, 'presence_stop')).length, 1);
      await flip(page, '#availToggle');
      await settle(page);
      assert.equal(await page.isChecked('#availToggle'), false, 'refused: back off');
      assert.equal(await text(page, '#authErr'), "Can't reach the sign-in server — check your connection.");

      await flip(page, '#autostartToggle');
      await settle(page);
      assert.deepEqual((await calls(page, 'prefs_set')).map((c) => c.args), [{ autostart: true, autoAvailable: false }]);
      assert.equal(await page.isChecked('#autostartToggle'), false, 'never shows a state the system refused');
      assert.equal(await text(page, '#authErr'), 'could not change launch-at-login: denied');
      await flip(page, '#autoAvailToggle');
      await settle(page);
      assert.deepEqual((await calls(page, 'prefs_set'))[1].args, { autostart: false, autoAvailable: true });
      assert.equal(await page.isChecked('#autoAvailToggle'), true);
    });
  });

  it('reads the preferences into the switches and the name box, unless the box has the focus', async () => {
    const prefs = { auto_available: true, autostart: true, device_nickname: 'Office <PC>' };
    await suite.withPage(devicePage({ prefs_get: { value: prefs } }), async (page) => {
      await accountPane(page);
      assert.deepEqual([await page.isChecked('#autostartToggle'), await page.isChecked('#autoAvailToggle'),
        await page.inputValue('#nickInput')], [true, true, 'Office <PC>']);
      await page.fill('#nickInput', 'typing');
      await page.evaluate(() => refreshPrefs());
      await settle(page);
      assert.equal(await page.inputValue('#nickInput'), 'typing');
    });
  });

  for (const available of [true, false]) {
    it(`saving the name ${available ? 'restarts' : 'does not restart'} presence ${available ? 'while' : 'unless'} available`, async () => {
      const script = { set_device_nickname: { value: 'Den' }, presence_stop: { error: 'not running' }, presence_start: { value: null },
        auth_status: { value: { ...READY, advertising: available } } };
      await suite.withPage(devicePage(script), async (page) => {
        await accountPane(page);
        await page.fill('#nickInput', ' Den ');
        await page.press('#nickInput', 'Enter');
        await settle(page);
        assert.deepEqual((await calls(page, 'set_device_nickname')).map((c) => c.args), [{ name: ' Den ' }]);
        assert.equal((await calls(page, 'presence_stop')).length, available ? 1 : 0);
        assert.equal((await calls(page, 'presence_start')).length, available ? 1 : 0);
        assert.equal(await text(page, '#nickSave'), 'Saved ✓');
        assert.ok(await page.isDisabled('#nickSave'));
        await page.clock.runFor(1499);
        assert.ok(await page.isDisabled('#nickSave'));
        await page.clock.runFor(2);
        assert.equal(await text(page, '#nickSave'), 'Save');
        assert.equal(await page.isDisabled('#nickSave'), false);
      });
    });
  }

  it('a failed save shows the error and the button reads "Save"', async () => {
    await suite.withPage(devicePage({ set_device_nickname: { error: 'could not save preferences: disk full' } }), async (page) => {
      await accountPane(page);
      await page.click('#nickSave');
      await settle(page);
      assert.equal(await text(page, '#authErr'), 'could not save preferences: disk full');
      assert.equal(await text(page, '#nickSave'), 'Save');
    });
  });
});

describe('host side', () => {
  it('shows who connects and who drives, as text, and Disconnect ends it', async () => {
    await suite.withPage({}, async (page) => {
      await settle(page);
      const table = [
        [{ from: 'Den <b>PC</b>' }, 'Incoming: Den <b>PC</b>'],
        [{ from: '' }, 'Incoming: a device'],
        [null, 'Incoming: a device'],
      ];
      for (const [payload, want] of table) {
        await page.evaluate((p) => window.__fake.emit('incoming-connect-auto', p), payload);
        assert.equal(await text(page, '#statusText'), want);
        assert.equal(await page.getAttribute('#statusPill', 'data-state'), 'waiting');
      }
      await page.evaluate(() => window.__fake.emit('being-controlled', { from: 'a device' }));
      assert.ok(await visible(page, '#controlBanner'));
      assert.equal(await text(page, '#controlBannerText'), 'You are being controlled by “a device”');
      await page.evaluate(() => window.__fake.emit('being-controlled', {}));
      assert.equal(await text(page, '#controlBannerText'), 'You are being controlled by “another device”');
      await page.evaluate(() => window.__fake.emit('control-ended', null));
      assert.equal(await visible(page, '#controlBanner'), false);
      assert.equal(await text(page, '#statusText'), 'Incoming: a device', '"control-ended" leaves the status');

      await page.evaluate(() => window.__fake.emit('being-controlled', { from: 'x' }));
      await page.click('#kickBtn');
      await settle(page);
      assert.equal((await calls(page, 'net_stop')).length, 1);
      assert.equal(await visible(page, '#controlBanner'), false);
    });
  });

  // An own-device session whose input cannot be played here: the back end says "control-not-allowed"
  // instead of "being-controlled", after its "incoming-connect-auto".
  it('an own-device session without control shows the banner\'s view-only line; it ends with the session', async () => {
    await suite.withPage({}, async (page) => {
      await settle(page);
      const emit = (name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);
      const banner = async () => [await visible(page, '#controlBanner'), await text(page, '#controlBannerText')];
      const VIEW_ONLY = 'View only: control of this computer was not allowed.';

      await emit('incoming-connect-auto', { from: 'Laptop' });
      await emit('control-not-allowed', null);
      assert.deepEqual(await banner(), [true, VIEW_ONLY]);
      assert.ok(await visible(page, '#kickBtn'));
      assert.equal(await visible(page, '#hostViewOnly'), false, 'not the code pane\'s line');
      await emit('control-ended', null);
      assert.equal(await visible(page, '#controlBanner'), false);
      await emit('control-not-allowed', null);
      assert.equal(await visible(page, '#controlBanner'), false, 'a late word for an ended session is ignored');

      // The next session plays input: the usual text.
      await emit('incoming-connect-auto', { from: 'Laptop' });
      await emit('being-controlled', { from: 'a device' });
      assert.deepEqual(await banner(), [true, 'You are being controlled by “a device”']);

      // Disconnect on a view-only banner ends it like any other.
      await emit('control-ended', null);
      await emit('incoming-connect-auto', { from: 'Laptop' });
      await emit('control-not-allowed', null);
      assert.deepEqual(await banner(), [true, VIEW_ONLY]);
      await page.click('#kickBtn');
      await settle(page);
      assert.equal((await calls(page, 'net_stop')).length, 1);
      assert.equal(await visible(page, '#controlBanner'), false);
      await emit('control-not-allowed', null);
      assert.equal(await visible(page, '#controlBanner'), false);
    });
  });

  // The desktop's own Stop ended the sharing of an own-device session: the back end has ended it.
  for (const played of [true, false]) {
    it(`the desktop's Stop of an own-device session ${played ? 'under control' : 'without control'}: the banner goes, home says why`, async () => {
      await suite.withPage(devicePage(), async (page) => {
        await accountPane(page);
        const emit = (name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);
        await emit('incoming-connect-auto', { from: 'Laptop' });
        await emit(played ? 'being-controlled' : 'control-not-allowed', played ? { from: 'a device' } : null);
        assert.ok(await visible(page, '#controlBanner'));
        await emit('sharing-stopped', null);
        await settle(page);
        assert.equal(await visible(page, '#controlBanner'), false);
        assert.ok(await visible(page, '#paneIntro'));
        assert.ok(await visible(page, '#introNote'));
        assert.equal(await text(page, '#introNote'), 'Screen sharing was stopped on this computer.');
        assert.equal(await text(page, '#statusText'), 'Ready');
        await emit('sharing-stopped', null); // once more, with nothing hosted
        await settle(page);
        assert.ok(await visible(page, '#introNote'));
        await page.click('#segViewer');
        await settle(page);
        assert.equal(await page.$eval('#introNote', (e) => e.hidden), true, 'gone at the next action');
      });
    });
  }

  it('"sharing-stopped" with no own-device session changes nothing', async () => {
    await suite.withPage(devicePage(), async (page) => {
      await accountPane(page);
      await page.evaluate(() => window.__fake.emit('sharing-stopped', null));
      await settle(page);
      assert.ok(await visible(page, '#paneAuth'), 'the pane stays');
      assert.equal(await visible(page, '#introNote'), false);
      assert.equal((await calls(page, 'net_stop')).length, 0);
    });
  });

  it('"Your devices" and the sign-in strip open the pane, Back returns to the intro', async () => {
    await suite.withPage(devicePage(), async (page) => {
      await settle(page);
      assert.ok(await visible(page, '#introSignedRow'));
      await page.click('#goDevices');
      await settle(page);
      assert.ok(await visible(page, '#paneAuth'));
      await page.evaluate((st) => renderAuth(st), SIGNED_OUT);
      await page.click('#authBack');
      assert.ok(await visible(page, '#paneIntro'));
      await page.click('#goSignIn');
      await settle(page);
      assert.ok(await visible(page, '#paneAuth'));
      assert.equal((await calls(page, 'net_stop')).length, 0, 'no cancel on the way');
    });
  });
});
