#!/usr/bin/env python3
# Scripted forwarding proxy for the "_HTTP_PROXY" tests: listens on a loopback port of its own
# choosing, prints "ready PORT", saves each request exactly as received in DIR/request.N, then sends
# it to the host and port named by its absolute target (rewritten to the path alone) and relays the
# answer until the origin closes.
import os
import socket
import sys
import urllib.parse

TIMEOUT = 10


def read_head(client):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = client.recv(65536)
        if not piece:
            break
        data += piece
    return data


def serve(client, directory, index):
    client.settimeout(TIMEOUT)
    request = read_head(client)
    with open(os.path.join(directory, "request.%d" % index), "wb") as record:
        record.write(request)
    line, _, rest = request.partition(b"\r\n")
    method, target, version = line.split(b" ")
    url = urllib.parse.urlsplit(target.decode("latin-1"))
    path = (url.path or "/") + ("?" + url.query if url.query else "")
    origin = socket.create_connection((url.hostname, url.port or 80), TIMEOUT)
    origin.sendall(b" ".join([method, path.encode("latin-1"), version]) + b"\r\n" + rest)
    while True:
        piece = origin.recv(65536)
        if not piece:
            break
        client.sendall(piece)
    origin.close()


def main():
    directory = sys.argv[1]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    sys.stdout.write("ready %d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    index = 0
    while True:
        client, _ = listener.accept()
        try:
            serve(client, directory, index)
        except (OSError, ValueError):
            pass
        client.close()
        index += 1


if __name__ == "__main__":
    main()
