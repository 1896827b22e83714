#!/usr/bin/env python3
# TCP relay of the end-to-end tests: listens on a loopback port of its own choosing, prints
# "ready PORT", and passes each connection on to 127.0.0.1:TARGET byte for byte, but lets only the
# first LIMIT bytes of each answer through. Then, by MODE: "cut" (the default) closes both sides, as a
# network that drops a long download half-way does; "stall" passes nothing more, prints "stalled N"
# and holds the connection until the client closes it; "trickle" passes the rest one byte every
# TRICKLE seconds, as a peer that keeps a download alive without ever finishing it; "hold" passes
# nothing more, prints "stalled N" and closes both sides once the file RELEASE exists (the test has
# meanwhile restarted the origin, say). With CONNECTION given only that connection (counted from 0)
# is treated so; the others pass whole. It knows nothing of TLS, so the handshake passes through
# untouched.
import os
import select
import socket
import sys
import time

import peer_common

TRICKLE = 0.5
HOLD_LIMIT = 120  # seconds a held connection waits for its release file at most


def relay(client, target, limit, mode, index, release=None):
    origin = socket.create_connection(("127.0.0.1", target), peer_common.TIMEOUT)
    passed = 0
    try:
        while passed < limit or mode == "trickle":
            ready, _, _ = select.select([client, origin], [], [], peer_common.TIMEOUT)
            if not ready:
                return
            for side in ready:
                piece = side.recv(65536)
                if not piece:
                    return
                if side is origin:
                    now = piece[:max(0, limit - passed)] if passed < limit else b""
                    client.sendall(now)
                    passed += len(now)
                    if mode == "trickle":
                        for byte in piece[len(now):]:
                            time.sleep(TRICKLE)
                            client.sendall(bytes([byte]))
                            passed += 1
                else:
                    origin.sendall(piece)
        if mode == "stall":
            peer_common.report("stalled", index)
            while client.recv(4096):
                pass
        elif mode == "hold":
            peer_common.report("stalled", index)
            deadline = time.monotonic() + HOLD_LIMIT
            while not os.path.exists(release) and time.monotonic() < deadline:
                time.sleep(0.02)
    finally:
        origin.close()


def main():
    target = int(sys.argv[1])
    limit = int(sys.argv[2])
    mode = sys.argv[3] if len(sys.argv) > 3 else "cut"
    only = int(sys.argv[4]) if len(sys.argv) > 4 else None
    release = sys.argv[5] if len(sys.argv) > 5 else None
    listener = peer_common.listen()
    peer_common.report_ready(listener.getsockname()[1])

    def serve(client, index):
        whole = only is not None and index != only
        relay(client, target, 1 << 62 if whole else limit, "cut" if whole else mode, index, release)

    peer_common.serve_forever(listener, serve)


if __name__ == "__main__":
    main()
