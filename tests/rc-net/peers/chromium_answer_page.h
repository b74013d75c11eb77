#pragma once
// The page headless Chromium runs as the viewer: it answers the host's offer with complete gathering,
// sends control messages (and one host-only text) on the channel the host opens, receives the video
// and reports to the "log" mailbox how many frames it decoded.
namespace rc_net::testing {

inline constexpr const char* kChromiumViewerPage = R"html(<!doctype html>
<html><body><video id="v" autoplay muted playsinline></video><script src="/mailbox.js"></script><script>
const log = (m) => put('log', m);
(async () => {
  try {
    const offer = await take('offer');
    const pc = new RTCPeerConnection({});
    pc.ontrack = (e) => { document.getElementById('v').srcObject = new MediaStream([e.track]); log('track ' + e.track.kind); };
    pc.ondatachannel = (e) => {
      const dc = e.channel;
      dc.onopen = () => {
        log('open ' + dc.label);
        dc.send(JSON.stringify({t: 'k', code: 36, down: true}));
        dc.send('{"t":"hb"}');
        dc.send(JSON.stringify({t: 'm', x: 0.5, y: 0.25, kind: 'move', button: 'left'}));
        dc.send(JSON.stringify({t: 'n', fps: 30, lost: 0, jb: 12, rl: 0}));
        dc.send('{"t":"q"}');
      };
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
      stats.forEach(r => { if (r.type === 'inbound-rtp' && r.kind === 'video') log('decoded ' + r.framesDecoded); });
    }
  } catch (e) {
    log('error ' + e);
  }
})();
</script></body></html>
)html";

}  // namespace rc_net::testing
