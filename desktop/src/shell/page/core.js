// The shell's core page API. Runs inside the closure the shell wraps around it, after Qt's
// qwebchannel.js and with WINDOW_LABEL set to the label of the page's window, and defines the
// one global window.__KELVORA__:
//
//   core.invoke(name, args) -> Promise
//     resolves with the command's JSON value, or with an ArrayBuffer for a raw-byte reply;
//     rejects with the error text (a string). Shell commands are named "plugin:{ns}|{cmd}".
//   core.Channel
//     a page-side message channel: pass one as a command argument and set its onmessage; it
//     receives the command's messages until the command has replied.
//   event.listen(event, handler) -> Promise of an unlisten function
//     calls handler({ event, id, payload }) for every event of that name the back end sends.
//   window.getCurrentWindow() -> handle of this page's window: label, setFullscreen(on),
//     isFullscreen(), onResized(handler).
'use strict';

const BYTES_URL = 'app://ui/__kelvora/bytes/';
const REPLY_JSON = 0, REPLY_BYTES = 1, REPLY_ERROR = 2;
const CHANNEL_PREFIX = '__CHANNEL__:';
const RESIZED_EVENT = 'kelvora://resize';

// Keys of invocations carry a random part per document, so a late reply meant for the document
// before a reload never settles an invocation of this one.
const documentKey = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(16)).join('');
let invocationCount = 0;
let channelCount = 0;
let handlerCount = 0;
const pending = new Map();   // key -> { resolve, reject, channels }
const channels = new Map();  // channel id -> Channel
const listeners = new Map(); // event name -> Map of handler id -> handler
const waiting = [];          // invocations made before the web channel was up
let bridge = null;

function Channel() {
  if (!new.target) throw new TypeError('Channel must be called with new');
  this.id = documentKey + '.' + (++channelCount);
  this.onmessage = () => {};
}
Channel.prototype.toJSON = function () {
  return CHANNEL_PREFIX + this.id;
};

function send(call) {
  bridge.invoke(call.key, call.name, call.args, call.bytes);
}

function invoke(name, args) {
  return new Promise((resolve, reject) => {
    const call = { key: documentKey + ':' + (++invocationCount), name: String(name), args: '{}', bytes: false };
    const used = [];
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      call.bytes = true;
    } else if (args !== undefined && args !== null) {
      if (typeof args === 'object')
        for (const value of Object.values(args)) if (value instanceof Channel) used.push(value);
      try {
        call.args = JSON.stringify(args);
      } catch (e) {
        reject(String(e));
        return;
      }
    }
    for (const channel of used) channels.set(channel.id, channel);
    pending.set(call.key, { resolve, reject, channels: used });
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
  // Every message of a command comes before its reply: its channels are done.
  for (const channel of call.channels) channels.delete(channel.id);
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

function channelMessage(id, payloadText) {
  const channel = channels.get(id);
  if (!channel) return;
  let message;
  try {
    message = JSON.parse(payloadText);
  } catch (e) {
    console.error('a channel message carries no valid JSON');
    return;
  }
  try {
    channel.onmessage(message);
  } catch (e) {
    console.error(e);
  }
}

async function listen(event, handler) {
  if (typeof handler !== 'function') throw new TypeError('listen needs a handler function');
  const name = String(event);
  const id = ++handlerCount;
  await invoke('plugin:event|listen', { event: name, target: { kind: 'Any' }, handler: id });
  let entries = listeners.get(name);
  if (!entries) listeners.set(name, (entries = new Map()));
  entries.set(id, handler);
  return () => {
    entries.delete(id);
    invoke('plugin:event|unlisten', { event: name, eventId: id }).catch(() => {});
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
  for (const [id, handler] of [...entries]) {
    try {
      handler({ event: name, id, payload });
    } catch (e) {
      console.error(e);
    }
  }
}

function windowHandle(label) {
  return Object.freeze({
    label,
    setFullscreen: (fullscreen) => invoke('plugin:window|set_fullscreen', { label, value: Boolean(fullscreen) }),
    isFullscreen: () => invoke('plugin:window|is_fullscreen', { label }),
    onResized: (handler) => listen(RESIZED_EVENT, handler),
  });
}

const currentWindow = windowHandle(WINDOW_LABEL);

new QWebChannel(qt.webChannelTransport, (channel) => {
  bridge = channel.objects.kelvora;
  bridge.reply.connect(settle);
  bridge.event.connect(dispatch);
  bridge.channel.connect(channelMessage);
  for (const call of waiting.splice(0)) send(call);
});

// Not frozen: the service scripts that follow add their namespaces to it.
Object.defineProperty(window, '__KELVORA__', {
  value: {
    core: Object.freeze({ invoke, Channel }),
    event: Object.freeze({ listen }),
    window: Object.freeze({ getCurrentWindow: () => currentWindow }),
  },
  enumerable: false,
  configurable: false,
  writable: false,
});
