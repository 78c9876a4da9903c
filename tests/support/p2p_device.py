#!/usr/bin/python3
"""A paired device's side of a peer link, on aiortc: offers, prints one JSON
line per step on standard output and reads the answer from standard input.

Steps: ctrl opens, an input channel echoes, a file arrives under pull credits,
VP frames reassemble with NACK pulls for the missing fragments, unsubscribe.
With a mode argument it does one thing the host must refuse instead and
reports whether the link then closed ("closed": true), or for "accept-1023"
the echo on channel 1023. With "track" it receives the host's H.264 fixture
on an RTP track instead, decodes it, reports the frames and two pixels, then
marks the last frame painted and sends a PLI and a FIR when told to. Only
loopback candidates: every packet stays on this machine.
"""
import asyncio
import hashlib
import json
import struct
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCRtpReceiver, RTCSessionDescription
from aiortc.rtp import RtcpPsfbPacket

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def say(**kw):
    print(json.dumps(kw), flush=True)


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    ctrl = pc.createDataChannel("ctrl", negotiated=True, id=0)
    inp = pc.createDataChannel("input:computer", negotiated=True, id=1)
    fil = pc.createDataChannel("file", negotiated=True, id=2)
    vid = pc.createDataChannel("video:computer", negotiated=True, id=3, ordered=False, maxRetransmits=0)

    opened = asyncio.Event()
    ctrl.on("open", opened.set)
    if ctrl.readyState == "open":
        opened.set()
    closed = asyncio.Event()
    ctrl.on("close", closed.set)

    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    video = None
    if mode == "track":
        video = pc.addTransceiver("video", direction="recvonly")
        caps = RTCRtpReceiver.getCapabilities("video").codecs
        video.setCodecPreferences([c for c in caps if c.mimeType == "video/H264"
                                   and "packetization-mode=1" in ";".join(f"{k}={v}" for k, v in c.parameters.items())][:1]
                                  + [c for c in caps if c.mimeType == "video/rtx"][:1])

    await pc.setLocalDescription(await pc.createOffer())
    offer = pc.localDescription.sdp
    if video:
        # aiortc names SSRCs even for a receive-only section; a device's
        # offer must not, and the host needs none.
        offer = "".join(l for l in offer.splitlines(keepends=True) if not l.startswith(("a=ssrc:", "a=ssrc-group:")))
    say(offer=offer)
    line = await reader.readline()
    answer = json.loads(line)["answer"]
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    say(candidates=sum(1 for l in answer.splitlines() if l.startswith("a=candidate:")))

    await asyncio.wait_for(opened.wait(), 10)
    say(event="open")

    def send(obj):
        ctrl.send(json.dumps(obj))

    if mode == "track":
        await track(video, send, reader)
        await pc.close()
        return
    if mode:
        await refusal(mode, pc, ctrl, send, closed)
        await reader.readline()
        await pc.close()
        return

    async def pinger():
        while True:
            await asyncio.sleep(1)
            send({"op": "ping"})

    ping = asyncio.ensure_future(pinger())

    # Echo.
    echo = loop.create_future()
    inp.on("message", lambda m: echo.done() or echo.set_result(m))
    send({"op": "subscribe", "id": 1, "label": "input:computer"})
    # The device's side of a negotiated channel opens with the association,
    # before the host has taken the subscription: what arrives earlier is
    # dropped, so the request goes again until it is answered.
    for _ in range(50):
        inp.send('{"type":"hello"}')
        try:
            say(echo=await asyncio.wait_for(asyncio.shield(echo), 0.2))
            break
        except asyncio.TimeoutError:
            pass

    # File under pull credits.
    state = {"head": None, "body": bytearray(), "chunks": 0}
    got = loop.create_future()

    def on_file(m):
        if isinstance(m, str):
            state["head"] = json.loads(m)
            return
        state["body"] += m
        state["chunks"] += 1
        if state["chunks"] % 8 == 0:
            send({"op": "pull", "id": 2})
        want = int(state["head"]["headers"]["Content-Length"][0])
        if len(state["body"]) >= want and not got.done():
            got.set_result(None)

    fil.on("message", on_file)
    send({"op": "subscribe", "id": 2, "label": "file"})
    await asyncio.wait_for(got, 30)
    say(file={"status": state["head"]["status"], "length": len(state["body"]),
              "sha256": hashlib.sha256(state["body"]).hexdigest()})

    # VP frames with NACK pulls.
    frames = {}
    pending = {}
    complete = set()
    nacked = {}  # message id -> when its last pull went
    done = loop.create_future()

    def ask(upto):
        # A later message or a heartbeat shows what an earlier one lost.
        # Asked again after a second: the host keeps one pull per channel.
        now = loop.time()
        for old, missing in pending.items():
            if old <= upto and missing and now - nacked.get(old, -10) > 1:
                nacked[old] = now
                send({"op": "pull", "id": 3, "frame": old, "nack": sorted(missing)[:4]})

    def on_video(m):
        if isinstance(m, str):
            return
        if len(m) == 4:  # heartbeat: the host's current message id
            ask(struct.unpack(">I", m)[0])
            return
        if len(m) < 16 or m[:2] != b"VP":
            return
        mid, frag, count, total = struct.unpack(">IHHI", m[4:16])
        parts = frames.setdefault(mid, {})
        parts[frag] = bytes(m[16:])
        missing = pending.setdefault(mid, set(range(count)))
        missing.discard(frag)
        if not missing and mid not in complete and sum(len(p) for p in parts.values()) == total:
            complete.add(mid)
        ask(mid - 1)
        if len(complete) >= 6 and not done.done():
            done.set_result(None)

    vid.on("message", on_video)
    send({"op": "subscribe", "id": 3, "label": "video:computer"})
    try:
        await asyncio.wait_for(done, 15)
    except asyncio.TimeoutError:
        pass
    say(video={"frames": len(complete), "nacked": len(nacked)})

    send({"op": "unsubscribe", "id": 1})
    send({"op": "unsubscribe", "id": 2})
    send({"op": "unsubscribe", "id": 3})
    say(event="unsubscribed")
    await reader.readline()  # the test's go to leave
    ping.cancel()
    await pc.close()


async def track(video, send, reader):
    receiver = video.receiver

    async def pinger():
        while True:
            await asyncio.sleep(1)
            send({"op": "ping"})

    ping = asyncio.ensure_future(pinger())
    send({"op": "subscribe", "id": 3, "label": "video:computer", "videoMid": video.mid})
    frames, last = 0, None
    pixels = {}
    # The host sends the fixture once; a second without a frame ends it.
    try:
        while True:
            frame = await asyncio.wait_for(receiver.track.recv(), 10 if last is None else 1)
            frames += 1
            last = frame
    except asyncio.TimeoutError:
        pass
    if last is not None:
        rgb = last.to_ndarray(format="rgb24")
        pixels = {"width": last.width, "yellow": [int(v) for v in rgb[40:80, 40:80].mean(axis=(0, 1))],
                  "blue": [int(v) for v in rgb[160:200, 220:260].mean(axis=(0, 1))]}
    say(track={"frames": frames, **pixels})
    # aiortc hands a frame on once the next one begins, so the host's last
    # frame is still in its jitter buffer: that one counts as painted.
    held = [p for p in receiver._RTCRtpReceiver__jitter_buffer._packets if p is not None]
    painted = held[0].timestamp if held else 0
    say(held=len(held))
    ssrc = receiver.getSynchronizationSources()[0].source
    ping.cancel()
    send({"op": "ping", "painted": {"3": painted}})
    say(painted=painted)
    await reader.readline()
    await receiver._send_rtcp_pli(ssrc)
    say(sent="pli")
    await reader.readline()
    rtcp_ssrc = receiver._RTCRtpReceiver__rtcp_ssrc
    await receiver._send_rtcp(RtcpPsfbPacket(fmt=4, ssrc=rtcp_ssrc, media_ssrc=0, fci=struct.pack("!IB3x", ssrc, 1)))
    say(sent="fir")
    await reader.readline()
    ping.cancel()


async def refusal(mode, pc, ctrl, send, closed):
    if mode == "accept-1023":
        ch = pc.createDataChannel("input:computer", negotiated=True, id=1023)
        echo = asyncio.get_running_loop().create_future()
        ch.on("message", lambda m: echo.done() or echo.set_result(m))
        send({"op": "subscribe", "id": 1023, "label": "input:computer"})
        for _ in range(50):
            ch.send("again")
            try:
                say(echo=await asyncio.wait_for(asyncio.shield(echo), 0.2))
                break
            except asyncio.TimeoutError:
                pass
        await asyncio.sleep(1)
        say(closed=closed.is_set())
        return
    if mode == "not-above":
        send({"op": "subscribe", "id": 5, "label": "file"})
        send({"op": "subscribe", "id": 5, "label": "file"})
    elif mode == "id-1024":
        send({"op": "subscribe", "id": 1024, "label": "file"})
    elif mode == "ninth":
        for i in range(1, 10):
            send({"op": "subscribe", "id": i, "label": "file"})
    elif mode == "binary":
        ctrl.send(b'{"op":"ping"}')
    elif mode == "1025-bytes":
        text = '{"op":"ping","pad":"'
        ctrl.send(text + "x" * (1025 - len(text) - 2) + '"}')
    elif mode == "in-band":
        pc.createDataChannel("sneaky")
    elif mode == "no-pings":
        send({"op": "subscribe", "id": 1, "label": "file"})
    try:
        await asyncio.wait_for(closed.wait(), 8)
    except asyncio.TimeoutError:
        pass
    say(closed=closed.is_set())


asyncio.run(main())
