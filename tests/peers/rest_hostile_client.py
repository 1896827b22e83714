#!/usr/bin/env python3
# A client that misbehaves in one way, for the server tests: python3 rest_hostile_client.py PORT MODE
# READY_FILE RESULT_FILE. Once its misbehaviour is under way it creates READY_FILE; when the server
# answers or closes, it writes to RESULT_FILE the answer's status line, or "closed" when the server
# closed without one.
#
# Modes: silent (connects, says nothing), trickle (a head at one byte a second), slow_reader (asks for
# /large.bin and reads nothing), raw:TEXT (sends TEXT, "\r\n" written as such), long_line, big_head,
# tls_silent (TCP to a TLS port, says nothing), half_hello (half a ClientHello), tls_idle (a whole
# handshake, then nothing), plain_on_tls (plain HTTP to a TLS port), crowd:N (N silent connections;
# the result counts those the server closed), slow_readers:N (N connections that ask for /large.bin,
# take its head and then nothing until READY_FILE.go appears, then read on; the result counts the
# answers that came whole, as long as their Content-Length said).
import os
import socket
import ssl
import sys
import time

TIMEOUT = 60  # seconds; only a broken server gets near it
SLOW_READER_PAUSE = 8  # seconds; the tests give the server a write time-out of 3


def ready(path):
    open(path, "w").close()


def outcome(sock):
    """The status line the server answers, or 'closed'."""
    received = b""
    try:
        while b"\r\n" not in received:
            piece = sock.recv(65536)
            if not piece:
                break
            received += piece
    except (ConnectionError, ssl.SSLError, socket.timeout):
        pass
    line = received.split(b"\r\n", 1)[0].decode("latin-1")
    return line if line.startswith("HTTP/") else "closed"


def client_hello():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    engine = context.wrap_bio(incoming, outgoing)
    try:
        engine.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def run(sock, mode, ready_file):
    if mode == "silent" or mode == "tls_silent":
        ready(ready_file)
        return outcome(sock)
    if mode == "half_hello":
        hello = client_hello()
        sock.sendall(hello[: len(hello) // 2])
        ready(ready_file)
        return outcome(sock)
    if mode == "tls_idle":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        secure = context.wrap_socket(sock)
        ready(ready_file)
        return outcome(secure)
    if mode == "trickle":
        head = b"GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n"
        sock.sendall(head[:1])
        ready(ready_file)
        sock.setblocking(False)
        for byte in head[1:]:
            time.sleep(1)  # the misbehaviour itself: one byte a second
            try:
                sock.send(bytes([byte]))
            except (BlockingIOError, ConnectionError):
                break
        sock.setblocking(True)
        sock.settimeout(TIMEOUT)
        return outcome(sock)
    if mode == "slow_reader":
        sock.sendall(b"GET /large.bin HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
        ready(ready_file)
        # Reads nothing for longer than the server's write time-out, then sees where the answer stopped.
        time.sleep(SLOW_READER_PAUSE)
        total = 0
        try:
            while True:
                piece = sock.recv(1 << 20)
                if not piece:
                    break
                total += len(piece)
        except ConnectionError:
            pass
        return "cut" if total < 32 * 1024 * 1024 else "whole"
    if mode == "long_line":
        sock.sendall(b"GET /" + b"x" * 20000 + b" HTTP/1.1\r\nHost: h\r\n\r\n")
    elif mode == "big_head":
        sock.sendall(b"GET /a.txt HTTP/1.1\r\nHost: h\r\n" + b"X-Filler: " + b"y" * 8000 + b"\r\n")
        for _ in range(10):
            sock.sendall(b"X-Filler: " + b"y" * 8000 + b"\r\n")
    elif mode == "plain_on_tls":
        sock.sendall(b"GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n")
    elif mode.startswith("raw:"):
        sock.sendall(mode[4:].replace("\\r\\n", "\r\n").encode("latin-1"))
    ready(ready_file)
    return outcome(sock)


def crowd(port, count, ready_file):
    sockets = [socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) for _ in range(count)]
    ready(ready_file)
    closed = 0
    for sock in sockets:
        if outcome(sock) == "closed":
            closed += 1
        sock.close()
    return "closed %d" % closed


def head_of(sock):
    """The answer's head and the body bytes read with it."""
    received = b""
    while b"\r\n\r\n" not in received:
        piece = sock.recv(4096)
        if not piece:
            break
        received += piece
    head, _, body = received.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def whole_answer(sock, head, body):
    length = None
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.lower() == "content-length":
            length = int(value)
    if not head.startswith("HTTP/1.1 200 ") or length is None:
        return False
    total, clean = len(body), body.count(b"z") == len(body)
    while True:
        piece = sock.recv(1 << 20)
        if not piece:
            break
        total += len(piece)
        clean = clean and piece.count(b"z") == len(piece)
    return clean and total == length


def slow_readers(port, count, ready_file):
    # One after another, each taking its head before the next asks: the server's worker bound is
    # not what this measures.
    readers = []
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(TIMEOUT)
        # A small window, so that the kernel cannot take in the answer on the reader's behalf.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sock.connect(("127.0.0.1", port))
        sock.sendall(b"GET /large.bin HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
        try:
            readers.append((sock,) + head_of(sock))
        except (ConnectionError, socket.timeout):
            readers.append((sock, "", b""))
    ready(ready_file)
    deadline = time.monotonic() + TIMEOUT
    while not os.path.exists(ready_file + ".go") and time.monotonic() < deadline:
        time.sleep(0.05)
    whole, other = 0, ""
    for sock, head, body in readers:
        try:
            if whole_answer(sock, head, body):
                whole += 1
            elif not other:
                other = " (first other: %s)" % (head.split("\r\n")[0] or "closed")
        except (ConnectionError, socket.timeout):
            pass
        sock.close()
    return "whole %d%s" % (whole, other)


def main():
    port, mode, ready_file, result_file = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    if mode.startswith("crowd:") or mode.startswith("slow_readers:"):
        count = int(mode.split(":")[1])
        result = crowd(port, count, ready_file) if mode.startswith("crowd:") else slow_readers(port, count, ready_file)
        with open(result_file, "w") as target:
            target.write(result)
        return
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(TIMEOUT)
    if mode == "slow_reader":
        # A fixed small window, set before the connection exists: the kernel may not take in the
        # whole answer on the slow reader's behalf.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    sock.connect(("127.0.0.1", port))
    with sock:
        try:
            result = run(sock, mode, ready_file)
        except (ConnectionError, ssl.SSLError, socket.timeout):
            result = "closed"
    with open(result_file, "w") as target:
        target.write(result)


if __name__ == "__main__":
    main()
