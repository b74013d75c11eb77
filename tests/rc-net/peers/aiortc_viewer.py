# A viewer made with aiortc, which negotiates neither the transport-wide sequence number nor the
# playout delay: it reads the host's offer from the file given, writes its complete answer next to it,
# sends control messages on the channel the host opens and prints each video frame it decodes.
import asyncio
import json
import os
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription

# The tests run where only the loopback interface exists, and aioice leaves loopback out.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []


async def main(folder):
    offer_path = os.path.join(folder, "offer.sdp")
    while not os.path.exists(offer_path):
        await asyncio.sleep(0.05)
    with open(offer_path) as f:
        offer = f.read()
    pc = RTCPeerConnection()
    done = asyncio.Event()

    @pc.on("datachannel")
    def on_datachannel(channel):
        def greet():
            channel.send(json.dumps({"t": "k", "code": 49, "down": True}, separators=(",", ":")))
            channel.send('{"t":"q"}')
            print("sent", flush=True)

        if channel.readyState == "open":
            greet()
        else:
            channel.on("open", greet)

    @pc.on("track")
    def on_track(track):
        async def read():
            count = 0
            while True:
                try:
                    await track.recv()
                except Exception:
                    return
                count += 1
                print("frame", count, flush=True)

        asyncio.ensure_future(read())

    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    tmp = os.path.join(folder, "answer.tmp")
    with open(tmp, "w") as f:
        f.write(pc.localDescription.sdp)
    os.rename(tmp, os.path.join(folder, "answer.sdp"))
    # Runs until the test stops the process.
    await done.wait()


asyncio.run(main(sys.argv[1]))
