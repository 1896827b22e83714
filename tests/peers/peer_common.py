# Shared parts of the scripted peers in this folder: the loopback listener, the "ready" line the
# test waits for, the loop that serves one connection after another, and the reading of a head.
import socket
import sys

TIMEOUT = 10  # seconds; a stuck client or origin must not keep a peer waiting past the test


def listen(address="127.0.0.1", port=0, backlog=16):
    # Port 0 lets the system pick a free port, which the peer then reports.
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(backlog)
    return listener


def report_ready(*details):
    # The test reads this first line through a pipe, so it must leave at once.
    sys.stdout.write(" ".join(["ready"] + [str(detail) for detail in details]) + "\n")
    sys.stdout.flush()


def report(*words):
    # One event line for a test that waits on it; a test that does not read it loses nothing.
    try:
        sys.stdout.write(" ".join(str(word) for word in words) + "\n")
        sys.stdout.flush()
    except OSError:
        pass


def serve_forever(listener, serve, ignored=(OSError,)):
    # serve(client, index) with the connections numbered from 0; a client that breaks off ends only
    # its own connection.
    index = 0
    while True:
        client, _ = listener.accept()
        try:
            serve(client, index)
        except ignored:
            pass
        client.close()
        index += 1


def read_head(client):
    # Up to and including the blank line that ends the head, or all there was when the client closed.
    data = b""
    while b"\r\n\r\n" not in data:
        piece = client.recv(65536)
        if not piece:
            break
        data += piece
    return data
