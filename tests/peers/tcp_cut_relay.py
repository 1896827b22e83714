#!/usr/bin/env python3
# TCP relay of the end-to-end tests: listens on a loopback port of its own choosing, prints
# "ready PORT", and passes each connection on to 127.0.0.1:TARGET byte for byte, but lets only the
# first LIMIT bytes of each answer through and then closes both sides, as a network that drops a long
# download half-way does. It knows nothing of TLS, so the handshake passes through untouched.
import select
import socket
import sys

import peer_common


def relay(client, target, limit):
    origin = socket.create_connection(("127.0.0.1", target), peer_common.TIMEOUT)
    passed = 0
    try:
        while passed < limit:
            ready, _, _ = select.select([client, origin], [], [], peer_common.TIMEOUT)
            if not ready:
                return
            for side in ready:
                piece = side.recv(65536)
                if not piece:
                    return
                if side is origin:
                    piece = piece[:limit - passed]
                    passed += len(piece)
                    client.sendall(piece)
                else:
                    origin.sendall(piece)
    finally:
        origin.close()


def main():
    target = int(sys.argv[1])
    limit = int(sys.argv[2])
    listener = peer_common.listen()
    peer_common.report_ready(listener.getsockname()[1])
    peer_common.serve_forever(listener, lambda client, index: relay(client, target, limit))


if __name__ == "__main__":
    main()
