// The launch-at-login service's page API: window.__KELVORA__.autostart with enable(),
// disable() and isEnabled(). The page in the window "main" is granted none of them.
'use strict';

const api = window.__KELVORA__;
if (api && api.core) {
  const { invoke } = api.core;
  api.autostart = Object.freeze({
    enable: () => invoke('plugin:autostart|enable'),
    disable: () => invoke('plugin:autostart|disable'),
    isEnabled: () => invoke('plugin:autostart|is_enabled'),
  });
}
