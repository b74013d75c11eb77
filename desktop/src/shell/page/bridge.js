// The page's side of the command bridge. Runs inside the closure the shell wraps around it,
// after Qt's qwebchannel.js, and gives the page one global:
//
//   window.__KELVORA__.invoke(name, args) -> Promise  (also as .core.invoke)
//     resolves with the command's JSON value, or with an ArrayBuffer for a raw-byte reply;
//     rejects with the error text (a string).
//   window.__KELVORA__.listen(event, handler) -> unlisten function  (also as .event.listen)
//     calls handler({ event, payload }) for every event of that name the back end sends.
//   new window.__KELVORA__.Channel()  (also as .core.Channel)
//     a channel object that can be passed as a command argument; the command receives it as
//     {"__kelvora_channel__": id}, an id unique within this document.
'use strict';

const BYTES_URL = 'app://ui/__kelvora/bytes/';
const REPLY_JSON = 0, REPLY_BYTES = 1, REPLY_ERROR = 2;

// Keys of invocations carry a random part per document, so a late reply meant for the document
// before a reload never settles an invocation of this one.
const documentKey = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(16)).join('');
let invocationCount = 0;
const pending = new Map();   // key -> { resolve, reject }
const listeners = new Map(); // event name -> Set of { handler }
const waiting = [];          // invocations made before the channel was up
let bridge = null;
let channelCount = 0;

class Channel {
  constructor() {
    Object.defineProperty(this, 'id', { value: ++channelCount, enumerable: true });
    this.onmessage = () => {};
  }

  toJSON() {
    return { __kelvora_channel__: this.id };
  }
}

function send(call) {
  bridge.invoke(call.key, call.name, call.args, call.bytes);
}

function invoke(name, args) {
  return new Promise((resolve, reject) => {
    const call = { key: documentKey + ':' + (++invocationCount), name: String(name), args: '{}', bytes: false };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      call.bytes = true;
    } else if (args !== undefined && args !== null) {
      try {
        call.args = JSON.stringify(args);
      } catch (e) {
        reject(String(e));
        return;
      }
    }
    pending.set(call.key, { resolve, reject });
    if (bridge) send(call);
    else waiting.push(call);
  });
}

function loadBytes(key) {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('GET', BYTES_URL + encodeURIComponent(key));
    request.responseType = 'arraybuffer';
    request.onload = () => {
      if (request.status === 200 || request.status === 0) resolve(request.response || new ArrayBuffer(0));
      else reject('could not load the reply bytes (status ' + request.status + ')');
    };
    request.onerror = () => reject('could not load the reply bytes');
    request.send();
  });
}

function settle(key, kind, payload) {
  const call = pending.get(key);
  if (!call) return;
  pending.delete(key);
  if (kind === REPLY_JSON) {
    let value;
    try {
      value = JSON.parse(payload);
    } catch (e) {
      call.reject('the reply is not valid JSON');
      return;
    }
    call.resolve(value);
  } else if (kind === REPLY_BYTES) {
    loadBytes(payload).then(call.resolve, call.reject);
  } else {
    call.reject(payload);
  }
}

function listen(event, handler) {
  if (typeof handler !== 'function') throw new TypeError('listen needs a handler function');
  const name = String(event);
  let entries = listeners.get(name);
  if (!entries) listeners.set(name, (entries = new Set()));
  const entry = { handler };
  entries.add(entry);
  return () => {
    entries.delete(entry);
  };
}

function dispatch(name, payloadText) {
  const entries = listeners.get(name);
  if (!entries || entries.size === 0) return;
  let payload = null;
  if (payloadText !== '') {
    try {
      payload = JSON.parse(payloadText);
    } catch (e) {
      console.error('event ' + name + ' carries no valid JSON');
      return;
    }
  }
  for (const entry of [...entries]) {
    try {
      entry.handler({ event: name, payload });
    } catch (e) {
      console.error(e);
    }
  }
}

new QWebChannel(qt.webChannelTransport, (channel) => {
  bridge = channel.objects.kelvora;
  bridge.reply.connect(settle);
  bridge.event.connect(dispatch);
  for (const call of waiting.splice(0)) send(call);
});

Object.defineProperty(window, '__KELVORA__', {
  value: Object.freeze({
    invoke,
    listen,
    Channel,
    core: Object.freeze({ invoke, Channel }),
    event: Object.freeze({ listen }),
  }),
  enumerable: false,
  configurable: false,
  writable: false,
});
