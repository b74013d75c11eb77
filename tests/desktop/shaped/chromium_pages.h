// The pages headless Chromium runs on the shaped link. Both put "stats ..." lines into the "log"
// mailbox every 250 ms.
#pragma once

namespace kelvora::shaped {

// Chromium as the viewer: answers the host's offer (complete gathering) and reports the video's
// "stats <packetsLost> <packetsReceived> <framesDecoded>".
inline constexpr const char* kChromiumViewerPage = R"html(<!doctype html>
<html><body><video id="v" autoplay muted playsinline></video><script src="/mailbox.js"></script><script>
const log = (m) => put('log', m);
(async () => {
  try {
    const offer = await take('offer');
    const pc = new RTCPeerConnection({});
    pc.ontrack = (e) => { document.getElementById('v').srcObject = new MediaStream([e.track]); };
    pc.ondatachannel = (e) => {
      const dc = e.channel;
      dc.onopen = () => dc.send(JSON.stringify({t: 'n', fps: 30, lost: 0, jb: 0, rl: 0}));
    };
    await pc.setRemoteDescription({type: 'offer', sdp: offer});
    await pc.setLocalDescription(await pc.createAnswer());
    await new Promise(r => {
      if (pc.iceGatheringState === 'complete') return r();
      pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') r(); });
    });
    await put('answer', pc.localDescription.sdp);
    for (;;) {
      await sleep(250);
      const stats = await pc.getStats();
      stats.forEach(r => {
        if (r.type === 'inbound-rtp' && r.kind === 'video')
          log('stats ' + r.packetsLost + ' ' + r.packetsReceived + ' ' + r.framesDecoded);
      });
    }
  } catch (e) {
    log('error ' + e);
  }
})();
</script></body></html>
)html";

// Chromium sending to Chromium, as the reference: two peer connections of one page over
// loopback (complete gathering, no trickle), VP8 first, a 1280 × 720 canvas of random tiles redrawn 30 times a second (content
// that takes every bit it is given), at most 6000 kbit/s. Reports
// "stats <availableOutgoingBitrate> <targetBitrate> <packetsLost> <packetsReceived>" (bit/s, 0
// when not known yet).
inline constexpr const char* kChromiumPairPage = R"html(<!doctype html>
<html><body><video id="v" autoplay muted playsinline></video><script>
const sleep = (ms) => new Promise(r => setTimeout(r, ms));
const log = (m) => fetch('/put/log', {method: 'POST', body: m});
(async () => {
  try {
    // With a camera granted, Chromium gathers candidates on every interface (loopback included
    // by its flag), not only on the default route's, which a namespace of loopback alone lacks.
    (await navigator.mediaDevices.getUserMedia({video: true})).getTracks().forEach(t => t.stop());
    const canvas = document.createElement('canvas');
    canvas.width = 1280; canvas.height = 720;
    const ctx = canvas.getContext('2d');
    const draw = () => {
      for (let y = 0; y < 720; y += 16)
        for (let x = 0; x < 1280; x += 16) {
          ctx.fillStyle = 'rgb(' + (Math.random() * 256 | 0) + ',' + (Math.random() * 256 | 0) + ',' + (Math.random() * 256 | 0) + ')';
          ctx.fillRect(x, y, 16, 16);
        }
    };
    draw();
    setInterval(draw, 33);
    const stream = canvas.captureStream(30);
    const a = new RTCPeerConnection({}), b = new RTCPeerConnection({});
    const gathered = (pc) => new Promise(r => {
      if (pc.iceGatheringState === 'complete') return r();
      pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') r(); });
    });
    a.onconnectionstatechange = () => log('state ' + a.connectionState);
    b.ontrack = (e) => { document.getElementById('v').srcObject = new MediaStream([e.track]); };
    const tr = a.addTransceiver(stream.getVideoTracks()[0], {direction: 'sendonly', streams: [stream]});
    const codecs = RTCRtpSender.getCapabilities('video').codecs;
    const isVp8 = (c) => c.mimeType === 'video/VP8' ? 1 : 0;
    tr.setCodecPreferences(codecs.slice().sort((x, y) => isVp8(y) - isVp8(x)));
    await a.setLocalDescription();
    await gathered(a);
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription();
    await gathered(b);
    await a.setRemoteDescription(b.localDescription);
    const p = tr.sender.getParameters();
    p.encodings[0].maxBitrate = 6000000;
    p.degradationPreference = 'maintain-resolution';
    await tr.sender.setParameters(p);
    const count = (pc) => (pc.localDescription.sdp.match(/a=candidate/g) || []).length;
    log('ready ' + count(a) + ' ' + count(b) + ' candidates');
    for (;;) {
      await sleep(250);
      let avail = 0, target = 0, lost = 0, received = 0;
      (await a.getStats()).forEach(r => {
        if (r.type === 'candidate-pair' && r.nominated && r.availableOutgoingBitrate) avail = r.availableOutgoingBitrate;
        if (r.type === 'outbound-rtp' && r.kind === 'video' && r.targetBitrate) target = r.targetBitrate;
      });
      (await b.getStats()).forEach(r => {
        if (r.type === 'inbound-rtp' && r.kind === 'video') { lost = r.packetsLost; received = r.packetsReceived; }
      });
      log('stats ' + avail + ' ' + target + ' ' + lost + ' ' + received);
    }
  } catch (e) {
    log('error ' + e);
  }
})();
</script></body></html>
)html";

}  // namespace kelvora::shaped
