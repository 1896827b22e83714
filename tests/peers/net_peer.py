#!/usr/bin/env python3
# Scripted peer for the socket-layer tests: listens on the loopback address and port the test picks,
# prints "ready", then plays one script with every client that connects, until it is stopped.
import socket
import struct
import sys
import time

import peer_common

PAUSE = 0.05  # long enough for each chunk to leave as a packet of its own


def echo(client):
    while True:
        data = client.recv(4096)
        if not data:
            return
        client.sendall(data)


def lines(client):
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    chunks = [b"GET / HT", b"TP/1.1\r\nHost:\tex", b"ample\r\n", b"\r\n",
              b"A" * 45 + b"\n", b"last"]
    for chunk in chunks:
        client.sendall(chunk)
        time.sleep(PAUSE)


def close(client):
    pass


def reset(client):
    # A zero linger time turns the close into a reset: the abrupt end a broken peer gives.
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


SCRIPTS = {"echo": echo, "lines": lines, "close": close, "reset": reset}


def main():
    address, port, script = sys.argv[1], int(sys.argv[2]), SCRIPTS[sys.argv[3]]
    listener = peer_common.listen(address, port, 8)
    peer_common.report_ready()
    peer_common.serve_forever(listener, lambda client, index: script(client))


if __name__ == "__main__":
    main()
