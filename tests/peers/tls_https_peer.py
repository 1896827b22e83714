#!/usr/bin/env python3
# HTTPS traffic for the TLS tests: Python's http.server behind Python's ssl module, serving the files
# of DIR with the certificate chain CERT and key KEY on a loopback port of its own choosing.
# "/redirect?to=URL" answers 302 with that Location. Every request line that arrives is appended to
# DIR/requests.log, and the application protocol agreed on its connection (http/1.1 when the client
# offered it, else "none") to DIR/protocols.log. Prints "ready PORT" once it listens.
#   tls_https_peer.py DIR CERT KEY
# With "plain" in place of CERT it speaks no TLS at all: it records what one connection sends in
# DIR/plain.bin (up to a pause) and answers with a plain HTTP response.
import functools
import http.server
import os
import socket
import ssl
import sys
import urllib.parse

import peer_common


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        with open(os.path.join(self.directory, "requests.log"), "a") as log:
            log.write(self.requestline + "\n")
        with open(os.path.join(self.directory, "protocols.log"), "a") as log:
            log.write((self.connection.selected_alpn_protocol() or "none") + "\n")
        target = urllib.parse.urlsplit(self.path)
        if target.path == "/redirect":
            location = urllib.parse.parse_qs(target.query)["to"][0]
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()


def plain(directory):
    listener = peer_common.listen()
    peer_common.report_ready(listener.getsockname()[1])
    while True:
        client, _ = listener.accept()
        client.settimeout(1)
        data = b""
        try:
            while True:
                piece = client.recv(65536)
                if not piece:
                    break
                data += piece
        except socket.timeout:
            pass
        with open(os.path.join(directory, "plain.bin"), "ab") as record:
            record.write(data)
        try:
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        except OSError:
            pass
        client.close()


def main():
    directory = sys.argv[1]
    if sys.argv[2] == "plain":
        plain(directory)
        return
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    context.set_alpn_protocols(["http/1.1"])
    handler = functools.partial(Handler, directory=directory)
    server = http.server.HTTPServer(("127.0.0.1", 0), handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    peer_common.report_ready(server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
