// Runs the page's update road twice: a release whose signature does not verify, then (after
// the test program serves a good one) a signed release, installed and relaunched.
'use strict';

const { invoke } = window.__KELVORA__.core;
const { updater, process } = window.__KELVORA__;

async function attempt() {
  const update = await updater.check();
  if (!update) return { update: null };
  const seen = { version: update.version, currentVersion: update.currentVersion, body: update.body,
                 rid: typeof update.rid, events: [] };
  try {
    await update.downloadAndInstall((e) => seen.events.push(e));
    seen.installed = true;
  } catch (error) {
    seen.error = String(error);
  }
  return seen;
}

async function main() {
  const bad = await attempt();
  await invoke('serve_good', { bad });
  const good = await attempt();
  await invoke('report', { good });
  await process.relaunch();
}

main().catch((e) => invoke('report', { crashed: String(e) }));
