#!/usr/bin/env python3
# Many clients at once for the server tests: COUNT threads each GET /file-N.txt from 127.0.0.1:PORT
# with http.client, all started together, and compare the body with the content the test wrote
# ("file N\n" repeated N + 1 times). With CAFILE the clients speak HTTPS to localhost:PORT and
# check the server's certificate against it. Prints one line per wrong answer, then
# "done OK FAILED"; exits 0 only when every client got its own file.
import http.client
import ssl
import sys
import threading

TIMEOUT = 120  # seconds; a loaded two-core machine serves 200 clients slowly


def expected(index):
    return ("file %d\n" % index).encode() * (index + 1)


def connect(port, authority):
    if authority is None:
        return http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    context = ssl.create_default_context(cafile=authority)
    return http.client.HTTPSConnection("localhost", port, timeout=TIMEOUT, context=context)


def fetch(port, authority, index, start, results):
    start.wait()
    try:
        connection = connect(port, authority)
        connection.request("GET", "/file-%d.txt" % index)
        response = connection.getresponse()
        body = response.read()
        connection.close()
        results[index] = "" if response.status == 200 and body == expected(index) else \
            "client %d: status %d, %d bytes" % (index, response.status, len(body))
    except Exception as failure:  # every kind of failure is a wrong answer here
        results[index] = "client %d: %s" % (index, failure)


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    authority = sys.argv[3] if len(sys.argv) > 3 else None
    start = threading.Event()
    results = [None] * count
    threads = [threading.Thread(target=fetch, args=(port, authority, index, start, results)) for index in range(count)]
    for thread in threads:
        thread.start()
    start.set()
    for thread in threads:
        thread.join()
    failed = [result for result in results if result]
    for line in failed:
        print(line)
    print("done %d %d" % (count - len(failed), len(failed)))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
