// Placeholder page script: asks the back end for engine_status and shows the reply as text.
'use strict';

const { invoke } = window.__KELVORA__.core;
const status = document.getElementById('status');

invoke('engine_status')
  .then((reply) => {
    status.textContent = JSON.stringify(reply, null, 2);
  })
  .catch((error) => {
    status.textContent = 'engine_status failed: ' + String(error);
  });
