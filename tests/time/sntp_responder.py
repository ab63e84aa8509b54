#!/usr/bin/env python3
"""An SNTP server on the host's loopback for end-to-end tests: answers every request with a chosen time.

    sntp_responder.py [--time UNIX_SECONDS] [--stratum N] [--leap N] [--wrong-originate] [--count N]

It binds 127.0.0.1 on a free UDP port, prints that port on the first line of standard output (flushed),
then prints "request" for each request it answered. It stops after --count requests (default 10) or
60 s, whichever comes first, so a test that forgets it leaves nothing running.
"""
import argparse
import socket
import struct
import sys
import time

NTP_UNIX_OFFSET = 2208988800


def answer(request, unix_time, stratum, leap, wrong_originate):
    if len(request) < 48:
        return None
    originate = bytearray(request[40:48])
    if wrong_originate:
        originate[7] ^= 1
    seconds = (int(unix_time) + NTP_UNIX_OFFSET) & 0xFFFFFFFF
    fraction = int((unix_time - int(unix_time)) * (1 << 32)) & 0xFFFFFFFF
    stamp = struct.pack(">II", seconds, fraction)
    head = struct.pack(">BBbb", (leap << 6) | (4 << 3) | 4, stratum, 6, -20)
    return head + bytes(12) + stamp + bytes(originate) + stamp + stamp


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--time", type=float, default=1906545600.25)  # 2030-06-01T12:00:00.250Z
    parser.add_argument("--stratum", type=int, default=2)
    parser.add_argument("--leap", type=int, default=0)
    parser.add_argument("--wrong-originate", action="store_true")
    parser.add_argument("--count", type=int, default=10)
    args = parser.parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)
    end = time.monotonic() + 60
    answered = 0
    while answered < args.count:
        left = end - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            request, peer = sock.recvfrom(512)
        except socket.timeout:
            break
        reply = answer(request, args.time, args.stratum, args.leap, args.wrong_originate)
        if reply is None:
            continue
        sock.sendto(reply, peer)
        answered += 1
        print("request", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
