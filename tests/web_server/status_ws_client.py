#!/usr/bin/python3
"""Clients of the WebSocket state stream for its end-to-end test, with python3-websockets and raw
sockets on the host's loopback; State messages are decoded with python3-protobuf over the .proto files.

    status_ws_client.py WIFI_PORT USB_PORT KEY PROTO_DIR

Prints one result per line, "name value", for the test to judge."""
import asyncio
import importlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

import websockets
from google.protobuf import text_format

VERSION = "18.3.0"


def load_state(proto_dir, out):
    protos = []
    for root, _, files in os.walk(proto_dir):
        protos += [os.path.relpath(os.path.join(root, f), proto_dir) for f in files if f.endswith(".proto")]
    subprocess.run(["protoc", "-I", proto_dir, "--python_out", out] + sorted(protos), check=True)
    sys.path.insert(0, out)
    return importlib.import_module("state_pb2")


def raw_upgrade(port, query):
    """A handshake on a plain socket: the socket, the status line and the bytes after the head."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall(("GET /api/status/ws?%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n" % query).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return sock, head.split(b"\r\n")[0].decode(), rest


def silent_client(port, query, result):
    """Completes the handshake and never answers: the opcodes it gets and when, until the close."""
    sock, status, data = raw_upgrade(port, query)
    start = time.monotonic()
    sock.settimeout(1)
    frames = []
    closed_at = None
    while time.monotonic() - start < 35:
        while len(data) >= 2 and len(data) >= 2 + (data[1] & 0x7F):
            length = data[1] & 0x7F  # the server sends only pings (short) here
            frames.append((round(time.monotonic() - start, 1), data[0] & 0x0F))
            data = data[2 + length:]
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            continue
        if not chunk:
            closed_at = round(time.monotonic() - start, 1)
            break
        data += chunk
    sock.close()
    result.update(status=status, frames=frames, closed_at=closed_at)


async def collect(ws, seconds, into):
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return
        try:
            into.append(await asyncio.wait_for(ws.recv(), left))
        except asyncio.TimeoutError:
            return


def curl(port, target, key):
    subprocess.run(["curl", "-s", "-o", "/dev/null", "-X", "POST", "-H", "X-API-Token: " + key,
                    "http://127.0.0.1:%d%s" % (port, target)], check=True, timeout=30)


async def main():
    wifi, usb, key, proto_dir = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    with tempfile.TemporaryDirectory() as out:
        state_pb2 = load_state(proto_dir, out)

        def decode(data):
            message = state_pb2.State()
            message.ParseFromString(data)
            return message

        # The token comes from the query; the cable's peers pass without it.
        sock, status, _ = raw_upgrade(wifi, "x-api-sem-ver=" + VERSION)
        sock.close()
        print("wifi_without_token", status)
        sock, status, _ = raw_upgrade(usb, "x-api-sem-ver=" + VERSION)
        sock.close()
        print("usb_without_token", status)
        await asyncio.sleep(0.5)

        query = "x-api-token=%s&x-api-sem-ver=%s" % (key, VERSION)
        uri = "ws://127.0.0.1:%d/api/status/ws?%s" % (wifi, query)
        silent = {}
        silent_thread = threading.Thread(target=silent_client, args=(wifi, query, silent))
        silent_thread.start()
        await asyncio.sleep(0.5)

        async with websockets.connect(uri, ping_interval=None, max_size=None) as ws:
            await ws.send(json.dumps({"enable": True}))
            received = []
            await collect(ws, 4, received)
            messages = [decode(m) for m in received if isinstance(m, bytes)]
            beats = [m.timestamp for m in messages if not m.updates and not m.HasField("error")]
            gaps = [b - a for a, b in zip(beats, beats[1:])]
            print("heartbeats", len(beats))
            print("heartbeat_gap_min", min(gaps) if gaps else -1)
            print("heartbeat_gap_max", max(gaps) if gaps else -1)

            await asyncio.to_thread(curl, wifi, "/api/audio/volume?volume=30", key)
            later = []
            await collect(ws, 2, later)
            texts = [text_format.MessageToString(decode(m)) for m in later if isinstance(m, bytes)]
            print("volume_30", int(any("audio_volume {\n    volume: 30\n  }" in t for t in texts)))

            # Four slots: the silent one, this one and two more; the fifth is refused.
            extra = [await websockets.connect(uri, ping_interval=None) for _ in range(2)]
            fifth = await websockets.connect(uri, ping_interval=None)
            first = await asyncio.wait_for(fifth.recv(), 5)
            error = decode(first)
            print("fifth_length", len(first))
            print("fifth_error", text_format.MessageToString(error.error).replace("\n", " ").strip() or "empty")
            print("fifth_has_error", int(error.HasField("error") and not error.updates))
            try:
                await asyncio.wait_for(fifth.recv(), 5)
                print("fifth_closed", 0)
            except websockets.ConnectionClosed:
                print("fifth_closed", 1)
            for other in extra:
                await other.close()

            # The timer runs: frames of the front display, within the rate limit.
            await asyncio.to_thread(curl, wifi, "/api/input?key=s", key)
            running = []
            await collect(ws, 3, running)
            frames = []
            stamps = []
            for data in received + later + running:
                message = decode(data)
                stamps.append(message.timestamp)
                frames += [(u.frame.width, u.frame.height) for u in message.updates if u.HasField("frame")]
            sizes = sorted(set(frames))
            print("frames", len(frames))
            print("frame_sizes", " ".join("%dx%d" % s for s in sizes) or "none")
            stamps.sort()
            # While the timer runs: the messages and the span of their time stamps.
            run_stamps = sorted(decode(m).timestamp for m in running)
            print("running_messages", len(run_stamps))
            print("running_span_ms", run_stamps[-1] - run_stamps[0] if run_stamps else -1)

        silent_thread.join()
        print("silent_status", silent["status"])
        print("silent_opcodes", " ".join(str(op) for _, op in silent["frames"]) or "none")
        print("silent_first_ping", silent["frames"][0][0] if silent["frames"] else -1)
        print("silent_closed_at", silent["closed_at"] if silent["closed_at"] is not None else -1)
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
