#!/usr/bin/env python3
# Ordinary HTTP traffic for the client tests: Python's http.server on a loopback port of its own
# choosing, serving the files of DIR and echoing the body of POST, PUT and PATCH requests.
# Prints "ready PORT" once it listens.
import functools
import http.server
import sys

import peer_common


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass

    def echo(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = echo
    do_PUT = echo
    do_PATCH = echo


def main():
    handler = functools.partial(Handler, directory=sys.argv[1])
    server = http.server.HTTPServer(("127.0.0.1", 0), handler)
    peer_common.report_ready(server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
