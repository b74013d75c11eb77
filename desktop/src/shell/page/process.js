// The process service's page API: window.__KELVORA__.process with exit(code) and relaunch().
'use strict';

const api = window.__KELVORA__;
if (api && api.core) {
  const { invoke } = api.core;
  api.process = Object.freeze({
    exit: (code = 0) => invoke('plugin:process|exit', { code }),
    relaunch: () => invoke('plugin:process|restart'),
  });
}
