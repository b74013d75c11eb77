// Waits while the test program checks the window from outside, then takes the window into
// fullscreen and out again through the page API and reports the resized events it heard.
'use strict';

const { invoke } = window.__KELVORA__.core;
const current = window.__KELVORA__.window.getCurrentWindow();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(condition) {
  for (let i = 0; i < 300 && !condition(); i++) await sleep(50);
}

async function main() {
  const sizes = [];
  await current.onResized((e) => sizes.push(e.payload));
  const before = await current.isFullscreen();
  const windowed = await invoke('checked');  // the size the window has after the outside checks
  sizes.length = 0;
  await current.setFullscreen(true);
  await until(() => sizes.some((s) => s.width === windowed.screen_width && s.height === windowed.screen_height));
  const full = { is: await current.isFullscreen(), sizes: sizes.slice() };
  sizes.length = 0;
  await current.setFullscreen(false);
  await until(() => sizes.some((s) => s.width === windowed.width && s.height === windowed.height));
  const back = { is: await current.isFullscreen(), sizes: sizes.slice() };
  await invoke('report', { before, full, back });
}

main().catch((e) => invoke('report', { crashed: String(e) }));
