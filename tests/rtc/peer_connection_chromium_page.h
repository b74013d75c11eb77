#pragma once
// The page headless Chromium runs as the other peer. It takes tasks from the test server one
// after the other (each on a new peer connection, closing the previous one), answers or makes
// an offer with complete gathering, greets on every data channel once the other side has sent
// on it, echoes what it receives, plays every track it receives (logging the frames decoded
// each second), and reports events to the "log" mailbox.
namespace rtc::testing {

inline constexpr const char* kChromiumPage = R"html(<!doctype html>
<html><body><pre id="o"></pre><script src="/mailbox.js"></script><script>
const log = (m) => { document.getElementById('o').textContent += m + '\n'; return put('log', m); };
const checksum = (bytes) => { let s = 0; for (const b of bytes) s = (s + b) % 65521; return s; };
let pc = null;
const session = async (task) => {
  try {
    if (pc) pc.close();
    const conn = new RTCPeerConnection(task.config || {});
    pc = conn;
    conn.onconnectionstatechange = () => log('state ' + conn.connectionState);
    const attach = (dc) => {
      dc.binaryType = 'arraybuffer';
      // The greeting waits for the first message from the other side: what Chromium sends in
      // the moment a channel it accepted opens can stay in its own send queue for good (seen
      // about once in fifty runs on a loaded machine: its acknowledgement of the channel left,
      // and no packet of the two messages after it ever did).
      let greeted = false;
      dc.onopen = async () => {
        log('open ' + dc.label);
        const stats = await conn.getStats();
        stats.forEach(r => {
          if (r.type === 'candidate-pair' && r.state === 'succeeded' && r.nominated) {
            const l = stats.get(r.localCandidateId), p = stats.get(r.remoteCandidateId);
            log('pair ' + (l && l.candidateType) + ' ' + (p && p.candidateType));
          }
        });
      };
      dc.onmessage = (e) => {
        if (!greeted) {
          greeted = true;
          dc.send('hello from chromium');
          dc.send(new Uint8Array(1000).map((_, i) => i & 255));
        }
        if (typeof e.data === 'string') {
          log('text ' + e.data.length);
          dc.send('echo:' + e.data);
        } else {
          const bytes = new Uint8Array(e.data);
          log('binary ' + bytes.length + ' ' + checksum(bytes));
          dc.send(e.data);
        }
      };
      dc.onclose = () => log('close ' + dc.label);
    };
    conn.ondatachannel = (e) => attach(e.channel);
    // A track we send is played, and the frames decoded so far are logged every second.
    conn.ontrack = (e) => {
      log('track ' + e.track.kind);
      const v = document.createElement('video');
      v.muted = true;
      v.autoplay = true;
      v.srcObject = new MediaStream([e.track]);
      document.body.appendChild(v);
      v.play().catch(() => {});
      (async () => {
        while (pc === conn && conn.connectionState !== 'closed') {
          await sleep(1000);
          const stats = await conn.getStats();
          stats.forEach(r => {
            if (r.type === 'inbound-rtp' && r.kind === 'video') log('decoded ' + (r.framesDecoded || 0));
          });
        }
      })();
    };
    const gathered = () => new Promise(r => {
      if (conn.iceGatheringState === 'complete') return r();
      conn.addEventListener('icegatheringstatechange', () => { if (conn.iceGatheringState === 'complete') r(); });
    });
    if (task.role === 'answer') {
      await conn.setRemoteDescription({type: 'offer', sdp: task.offer});
      await conn.setLocalDescription(await conn.createAnswer());
      await gathered();
      await put('answer', conn.localDescription.sdp);
    } else {
      attach(conn.createDataChannel('rc'));
      await conn.setLocalDescription(await conn.createOffer());
      await gathered();
      await put('offer', conn.localDescription.sdp);
      await conn.setRemoteDescription({type: 'answer', sdp: await take('answer-in')});
    }
    log('negotiated');
  } catch (e) {
    log('error ' + e);
  }
};
(async () => {
  for (;;) await session(JSON.parse(await take('task')));
})();
</script></body></html>
)html";

}  // namespace rtc::testing
