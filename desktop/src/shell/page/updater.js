// The update service's page API: window.__KELVORA__.updater.check() resolves with null (no
// newer release) or an update: { rid, currentVersion, version, date, body, rawJson,
// download(onEvent), install(), downloadAndInstall(onEvent), close() }. onEvent receives
// { event: 'Started', data: { contentLength } }, { event: 'Progress', data: { chunkLength } }
// and { event: 'Finished' }.
'use strict';

const api = window.__KELVORA__;
if (api && api.core) {
  const { invoke, Channel } = api.core;

  const progressChannel = (onEvent) => {
    const channel = new Channel();
    if (typeof onEvent === 'function') channel.onmessage = onEvent;
    return channel;
  };

  const update = (metadata) =>
    Object.freeze({
      rid: metadata.rid,
      currentVersion: metadata.currentVersion,
      version: metadata.version,
      date: metadata.date,
      body: metadata.body,
      rawJson: metadata.rawJson,
      download: (onEvent) => invoke('plugin:updater|download', { rid: metadata.rid, onEvent: progressChannel(onEvent) }),
      install: () => invoke('plugin:updater|install', { rid: metadata.rid }),
      downloadAndInstall: (onEvent) =>
        invoke('plugin:updater|download_and_install', { rid: metadata.rid, onEvent: progressChannel(onEvent) }),
      close: () => invoke('plugin:resources|close', { rid: metadata.rid }),
    });

  api.updater = Object.freeze({
    check: async (options = {}) => {
      const metadata = await invoke('plugin:updater|check', { ...options });
      return metadata ? update(metadata) : null;
    },
  });
}
