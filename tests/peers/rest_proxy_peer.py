#!/usr/bin/env python3
# Scripted forwarding proxy for the "_HTTP_PROXY" tests: listens on a loopback port of its own
# choosing, prints "ready PORT", saves each request exactly as received in DIR/request.N, then sends
# it to the host and port named by its absolute target (rewritten to the path alone) and relays the
# answer until the origin closes.
import os
import socket
import sys
import urllib.parse

import peer_common


def serve(client, directory, index):
    client.settimeout(peer_common.TIMEOUT)
    request = peer_common.read_head(client)
    with open(os.path.join(directory, "request.%d" % index), "wb") as record:
        record.write(request)
    line, _, rest = request.partition(b"\r\n")
    method, target, version = line.split(b" ")
    url = urllib.parse.urlsplit(target.decode("latin-1"))
    path = (url.path or "/") + ("?" + url.query if url.query else "")
    origin = socket.create_connection((url.hostname, url.port or 80), peer_common.TIMEOUT)
    origin.sendall(b" ".join([method, path.encode("latin-1"), version]) + b"\r\n" + rest)
    while True:
        piece = origin.recv(65536)
        if not piece:
            break
        client.sendall(piece)
    origin.close()


def main():
    directory = sys.argv[1]
    listener = peer_common.listen()
    peer_common.report_ready(listener.getsockname()[1])
    # ValueError: a request line or target that cannot be taken apart ends that connection only.
    peer_common.serve_forever(listener, lambda client, index: serve(client, directory, index),
                              (OSError, ValueError))


if __name__ == "__main__":
    main()
