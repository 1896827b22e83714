#!/usr/bin/env python3
# Scripted forwarding proxy for the proxy tests: listens on a loopback port of its own choosing,
# prints "ready PORT", saves each request head exactly as received in DIR/request.N, and:
# - for a plain request, sends it to the host and port named by its absolute target (rewritten to the
#   path alone) and relays the answer until the origin closes;
# - for CONNECT host:port, answers 200 and relays both ways, recording every byte the client sent
#   through the tunnel in DIR/tunnel.N (what a proxy sees of a TLS exchange);
# - with CERT and KEY given, plays the proxy that inspects traffic: it answers CONNECT itself and
#   makes the TLS handshake with its own certificate, recording whatever it could decrypt in
#   DIR/decrypted.N.
# Each connection ends with the line "done N" on standard output once its files are written.
import os
import select
import socket
import ssl
import sys
import urllib.parse

import peer_common


def save(directory, stem, index, data):
    with open(os.path.join(directory, "%s.%d" % (stem, index)), "ab") as record:
        record.write(data)


def relay(client, origin, directory, index):
    while True:
        ready, _, _ = select.select([client, origin], [], [], peer_common.TIMEOUT)
        if not ready:
            return
        for side in ready:
            piece = side.recv(65536)
            if not piece:
                return
            if side is client:
                save(directory, "tunnel", index, piece)
                origin.sendall(piece)
            else:
                client.sendall(piece)


def inspect(client, directory, index, context):
    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    try:
        secured = context.wrap_socket(client, server_side=True)
    except (ssl.SSLError, OSError):
        return
    save(directory, "decrypted", index, peer_common.read_head(secured))
    secured.close()


def serve(client, directory, index, context):
    client.settimeout(peer_common.TIMEOUT)
    request = peer_common.read_head(client)
    save(directory, "request", index, request)
    line, _, rest = request.partition(b"\r\n")
    method, target, version = line.split(b" ")
    if method == b"CONNECT":
        if context is not None:
            inspect(client, directory, index, context)
            return
        host, _, port = target.decode("latin-1").rpartition(":")
        origin = socket.create_connection((host, int(port)), peer_common.TIMEOUT)
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        try:
            relay(client, origin, directory, index)
        finally:
            origin.close()
        return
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
    context = None
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
    listener = peer_common.listen()
    peer_common.report_ready(listener.getsockname()[1])

    def one(client, index):
        try:
            serve(client, directory, index, context)
        finally:
            peer_common.report("done", index)

    # ValueError: a request line or target that cannot be taken apart ends that connection only.
    peer_common.serve_forever(listener, one, (OSError, ValueError))


if __name__ == "__main__":
    main()
