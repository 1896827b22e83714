#!/usr/bin/env python3
# Raw HTTP client for the server tests: sends the exact bytes of REQUEST_FILE to 127.0.0.1:PORT,
# reads until the server closes, and writes every byte received to RESPONSE_FILE (empty when the
# server closed without answering). A reset after the answer still keeps what arrived.
import socket
import sys

TIMEOUT = 60  # seconds; generous, the machine may be loaded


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
        except ConnectionError:
            pass
    with open(response_file, "wb") as target:
        target.write(received)


if __name__ == "__main__":
    main()
