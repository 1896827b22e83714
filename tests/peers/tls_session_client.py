#!/usr/bin/env python3
# Two HTTPS requests for PATH to localhost:PORT, the second offering the session of the first. The
# server's certificate must chain to CAFILE; with CERTIFICATE and KEY the client shows its own. The
# client offers http/1.1 and takes an end of the answer without close_notify as a failure.
# Prints one line per request: the common name of the server's certificate, "resumed" or "new",
# the protocol agreed and the status line; "refused" when the handshake fails, "ragged" when the
# connection ends without close_notify.
import socket
import ssl
import sys

TIMEOUT = 60


def request(context, port, path, session):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as plain:
        with context.wrap_socket(plain, server_hostname="localhost", session=session,
                                 suppress_ragged_eofs=False) as tls:
            subject = dict(entry[0] for entry in tls.getpeercert()["subject"])
            tls.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
            answer = b""
            try:
                while chunk := tls.recv(65536):
                    answer += chunk
            except ssl.SSLEOFError:
                print("ragged")
                return None
            status = answer.split(b"\r\n", 1)[0].decode(errors="replace")
            print(subject.get("commonName"), "resumed" if tls.session_reused else "new", tls.selected_alpn_protocol(),
                  status)
            # The session carries the ticket only once the answer has been read.
            return tls.session


def main():
    port, authority, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    context = ssl.create_default_context(cafile=authority)
    context.set_alpn_protocols(["http/1.1"])
    if len(sys.argv) > 5:
        context.load_cert_chain(sys.argv[4], sys.argv[5])
    session = None
    for _ in range(2):
        try:
            session = request(context, port, path, session)
        except (ssl.SSLError, OSError):
            print("refused")
            session = None


main()
