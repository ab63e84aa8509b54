#!/usr/bin/python3
"""Streaming clients of the WebSocket state stream for its benchmark (python3-websockets): N clients
enable streaming and count the binary messages they receive for SECONDS; prints "messages COUNT".

    status_ws_bench.py PORT CLIENTS SECONDS"""
import asyncio
import json
import sys
import time

import websockets


async def client(uri, seconds, counts):
    async with websockets.connect(uri, ping_interval=None, max_size=None) as ws:
        await ws.send(json.dumps({"enable": True}))
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            try:
                message = await asyncio.wait_for(ws.recv(), left)
            except asyncio.TimeoutError:
                return
            if isinstance(message, bytes):
                counts.append(1)


async def main():
    port, clients, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    uri = "ws://127.0.0.1:%d/api/status/ws" % port
    counts = []
    await asyncio.gather(*(client(uri, seconds, counts) for _ in range(clients)))
    print("messages", len(counts))
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
