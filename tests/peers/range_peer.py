#!/usr/bin/env python3
# HTTPS file peer of the download tests: serves the files of DIR by the last part of the request
# path, with an ETag and byte ranges, and breaks the first answer for a ".json" file off after LIMIT
# body bytes, as a network that drops a long download half-way. MODE says how a request with a range
# is answered: "resume" with 206 from the asked byte while its If-Range matches, "changed" with the
# whole file (200), as for a file replaced since the first answer. Each request line is appended to
# DIR/requests.log with its Range and If-Range headers. Prints "ready PORT".
#   range_peer.py DIR CERT KEY LIMIT MODE
import os
import ssl
import sys
import threading

import peer_common

ETAG = '"package-1"'


def log(directory, line):
    with open(os.path.join(directory, "requests.log"), "a") as out:
        out.write(line + "\n")


def read_head(connection):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = connection.recv(4096)
        if not piece:
            return None
        data += piece
    lines = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers


def answer(connection, directory, limit, mode, state):
    head = read_head(connection)
    if head is None:
        return
    request, headers = head
    asked = headers.get("range", "")
    condition = headers.get("if-range", "")
    log(directory, "%s range=%s if-range=%s" % (request, asked, condition))
    name = os.path.basename(request.split(" ")[1].split("?")[0])
    path = os.path.join(directory, name)
    if not os.path.isfile(path):
        connection.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        return
    with open(path, "rb") as source:
        body = source.read()
    start = 0
    status = "200 OK"
    extra = ""
    if asked.startswith("bytes=") and mode == "resume" and condition == ETAG:
        start = int(asked[6:].split("-")[0])
        status = "206 Partial Content"
        extra = "Content-Range: bytes %d-%d/%d\r\n" % (start, len(body) - 1, len(body))
    part = body[start:]
    connection.sendall(("HTTP/1.1 %s\r\nContent-Length: %d\r\nETag: %s\r\nAccept-Ranges: bytes\r\n%s"
                        "Connection: close\r\n\r\n" % (status, len(part), ETAG, extra)).encode("latin-1"))
    with state["lock"]:
        cut = name.endswith(".json") and not state["cut"]
        state["cut"] = state["cut"] or cut
    if cut:
        connection.sendall(part[:limit])
        peer_common.report("cut", limit)
        return
    connection.sendall(part)


def main():
    directory, certificate, key, limit, mode = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    listener = peer_common.listen()
    peer_common.report_ready(listener.getsockname()[1])
    state = {"lock": threading.Lock(), "cut": False}

    def serve(client):
        try:
            client.settimeout(peer_common.TIMEOUT)
            with context.wrap_socket(client, server_side=True) as connection:
                answer(connection, directory, limit, mode, state)
        except OSError:
            pass
        finally:
            client.close()

    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client,), daemon=True).start()


if __name__ == "__main__":
    main()
