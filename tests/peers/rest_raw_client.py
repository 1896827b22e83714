#!/usr/bin/env python3
# Raw HTTP client for the server tests: sends the exact bytes of REQUEST_FILE to 127.0.0.1:PORT,
# reads until the server closes (or, on a connection kept open, until the body its Content-Length
# announces is in), and writes every byte received to RESPONSE_FILE (empty when the server closed
# without answering). A reset after the answer still keeps what arrived.
import socket
import sys

TIMEOUT = 60  # seconds; generous, the machine may be loaded


def complete(received):
    """True once a kept-open answer with a declared length is whole."""
    end = received.find(b"\r\n\r\n")
    if end < 0:
        return False
    head = received[:end].decode("latin-1").lower().split("\r\n")
    if "connection: keep-alive" not in head:
        return False
    for line in head:
        if line.startswith("content-length:"):
            return len(received) - end - 4 >= int(line.split(":", 1)[1])
    return False


def main():
    port, request_file, response_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    with open(request_file, "rb") as source:
        request = source.read()
    received = b""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as client:
        try:
            client.sendall(request)
            while True:
                piece = client.recv(65536)
                if not piece:
                    break
                received += piece
                if complete(received):
                    break
        except ConnectionError:
            pass
    with open(response_file, "wb") as target:
        target.write(received)


if __name__ == "__main__":
    main()
