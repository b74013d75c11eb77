#pragma once
// The page headless Chromium runs as the viewer of a host session. It takes one task from the
// "task" mailbox: either {"signal": <WebSocket address>, "code": <code>}, and then it meets the
// host through the rendezvous server itself (hello as viewer, config and offer in either order,
// the answer sent back on the socket), or {"offer": <SDP>}, and then it puts its answer into the
// "answer" mailbox. It plays the video, reports the decoder's figures to the "log" mailbox every
// quarter second ("video <framesDecoded> <frameWidth>x<frameHeight>") with the colours of the
// picture at five places, the quarters' middles and the centre ("pixels <rrggbb> x 5": top left,
// top right, bottom left, bottom right, centre), reports the host's first
// text on the "rc" channel ("host <text>"), the channel's opening and closing ("open rc", "close
// rc"), and sends every text of the "send" mailbox on "rc" once that channel is open.
namespace kelvora::testing {

inline constexpr const char* kChromiumViewerPage = R"html(<!doctype html>
<html><body><video id="v" autoplay muted playsinline></video><script src="/mailbox.js"></script><script>
const log = (m) => put('log', m);
const canvas = document.createElement('canvas');

// The viewer's side of the code rendezvous: the messages are read in order of arrival.
const rendezvous = async (address, code) => {
  const ws = new WebSocket(address);
  const inbox = [];
  let wake = null;
  ws.onmessage = (e) => { inbox.push(JSON.parse(e.data)); if (wake) wake(); };
  ws.onclose = () => { inbox.push({type: 'closed'}); if (wake) wake(); };
  await new Promise((ok, fail) => { ws.onopen = ok; ws.onerror = () => fail(new Error('websocket failed')); });
  ws.send(JSON.stringify({type: 'hello', role: 'viewer', code}));
  let config = null, offer = null;
  while (!(config && offer)) {
    while (!inbox.length) await new Promise(r => { wake = r; });
    const m = inbox.shift();
    if (m.type === 'config') config = m;
    else if (m.type === 'offer') offer = m.sdp;
    else if (m.type === 'error') throw new Error('signaling error: ' + m.reason);
    else if (m.type === 'closed') throw new Error('signaling socket closed');
  }
  log('signalled');
  return {ws, iceServers: config.ice_servers, offer};
};

(async () => {
  try {
    const task = JSON.parse(await take('task'));
    const met = task.signal ? await rendezvous(task.signal, task.code)
                            : {ws: null, iceServers: [], offer: task.offer};
    const pc = new RTCPeerConnection({iceServers: met.iceServers});
    pc.onconnectionstatechange = () => log('state ' + pc.connectionState);
    pc.ontrack = (e) => {
      const v = document.getElementById('v');
      v.srcObject = new MediaStream([e.track]);
      v.play().catch(() => {});
      log('track ' + e.track.kind);
    };
    const opened = new Promise(r => {
      pc.ondatachannel = (e) => {
        const dc = e.channel;
        if (dc.label !== 'rc') return;
        let first = true;
        dc.onmessage = (m) => { if (first && typeof m.data === 'string') { first = false; log('host ' + m.data); } };
        dc.onopen = () => { log('open rc'); r(dc); };
        dc.onclose = () => log('close rc');
      };
    });
    await pc.setRemoteDescription({type: 'offer', sdp: met.offer});
    await pc.setLocalDescription(await pc.createAnswer());
    await new Promise(r => {
      if (pc.iceGatheringState === 'complete') return r();
      pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') r(); });
    });
    if (met.ws) {
      met.ws.send(JSON.stringify({type: 'answer', sdp: pc.localDescription.sdp}));
      met.ws.close();
    } else {
      await put('answer', pc.localDescription.sdp);
    }
    (async () => {
      for (;;) {
        await sleep(250);
        const stats = await pc.getStats();
        stats.forEach(s => {
          if (s.type === 'inbound-rtp' && s.kind === 'video') {
            log('video ' + (s.framesDecoded || 0) + ' ' + (s.frameWidth || 0) + 'x' + (s.frameHeight || 0));
          }
        });
        const v = document.getElementById('v');
        if (v.videoWidth > 0) {
          canvas.width = v.videoWidth;
          canvas.height = v.videoHeight;
          const g = canvas.getContext('2d', {willReadFrequently: true});
          g.drawImage(v, 0, 0);
          const hex = (x, y) => Array.from(g.getImageData(Math.floor(x * v.videoWidth), Math.floor(y * v.videoHeight), 1, 1).data.slice(0, 3))
            .map(c => c.toString(16).padStart(2, '0')).join('');
          log('pixels ' + [[.25, .25], [.75, .25], [.25, .75], [.75, .75], [.49, .49]].map(([x, y]) => hex(x, y)).join(' '));
        }
      }
    })();
    const dc = await opened;
    for (;;) {
      const text = await take('send');
      dc.send(text);
      log('sent ' + text);
    }
  } catch (e) {
    log('error ' + e);
  }
})();
</script></body></html>
)html";

}  // namespace kelvora::testing
