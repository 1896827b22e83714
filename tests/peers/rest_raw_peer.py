#!/usr/bin/env python3
# Scripted raw HTTP peer for the client tests: listens on a loopback port of its own choosing, prints
# "ready PORT", and answers the Nth connection with the bytes of DIR/response.N (the last one again
# when there are fewer), after saving the exact bytes of its request in DIR/request.N.
# DIR/mode.N may say "silent" (read the request, close without answering), "drip" (send the answer
# a few bytes at a time), "hold" (answer, then wait for the client to close first), "stall" (read
# the request, never answer, wait for the client to close), "pause" (answer, then neither send nor
# close until the client does), "deaf" (never read the request; close after the peer time-out) or
# "trickle" (the answer's head at once, then its body one byte every TRICKLE seconds).
import os
import socket
import sys
import time

import peer_common

TRICKLE = 0.3


def read_request(client):
    data = peer_common.read_head(client)
    if b"\r\n\r\n" not in data:
        return data
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or b"0")
    while len(rest) < length:
        piece = client.recv(65536)
        if not piece:
            break
        rest += piece
        data += piece
    return data


def pick(directory, stem, index):
    while index >= 0:
        path = os.path.join(directory, "%s.%d" % (stem, index))
        if os.path.exists(path):
            with open(path, "rb") as source:
                return source.read()
        index -= 1
    return b""


def wait_for_close(client):
    while client.recv(4096):
        pass


def serve(client, directory, index):
    client.settimeout(peer_common.TIMEOUT)
    mode = pick(directory, "mode", index).strip()
    if mode == b"deaf":
        time.sleep(peer_common.TIMEOUT)
        return
    request = read_request(client)
    with open(os.path.join(directory, "request.%d.part" % index), "wb") as record:
        record.write(request)
    os.rename(os.path.join(directory, "request.%d.part" % index), os.path.join(directory, "request.%d" % index))
    if mode == b"silent":
        return
    if mode == b"stall":
        wait_for_close(client)
        return
    response = pick(directory, "response", index)
    if mode == b"trickle":
        head, _, body = response.partition(b"\r\n\r\n")
        client.sendall(head + b"\r\n\r\n")
        for at in range(len(body)):
            time.sleep(TRICKLE)
            client.sendall(body[at:at + 1])
        return
    if mode == b"drip":
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for at in range(0, len(response), 7):
            client.sendall(response[at:at + 7])
            time.sleep(0.002)
    else:
        client.sendall(response)
    if mode == b"hold":
        client.shutdown(socket.SHUT_WR)
        wait_for_close(client)
    if mode == b"pause":
        wait_for_close(client)


def main():
    directory = sys.argv[1]
    listener = peer_common.listen()
    peer_common.report_ready(listener.getsockname()[1])
    peer_common.serve_forever(listener, lambda client, index: serve(client, directory, index))


if __name__ == "__main__":
    main()
