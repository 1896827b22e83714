#!/usr/bin/env python3
# OpenSSL's own command-line peers for the TLS tests.
#   server DIR ARGS...        runs "openssl s_server -accept PORT ARGS" in DIR on a free loopback
#                             port and prints "ready PORT" once it accepts connections.
#   client DIR PORT TEXT ARGS...  prints "ready", then runs "openssl s_client -connect
#                             127.0.0.1:PORT ARGS" with TEXT as its input; what it prints goes to
#                             DIR/client.out and its exit status to DIR/client.status.
# Stopping the peer stops the openssl process with it.
import os
import signal
import socket
import subprocess
import sys
import threading

import peer_common

child = None


def stop(signum, frame):
    # The main thread may be waiting for the child right now, so the handler must not wait again.
    if child is not None:
        try:
            os.kill(child.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    os._exit(0)


def free_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def drain(stream):
    for _ in iter(lambda: stream.read(4096), b""):
        pass


def server(directory, arguments):
    global child
    port = free_port()
    child = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port] + arguments, cwd=directory,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    for line in iter(child.stdout.readline, b""):
        if line.startswith(b"ACCEPT"):
            peer_common.report_ready(port)
            break
    # s_server keeps reporting on its output; nobody reads it, but the pipe must not fill.
    threading.Thread(target=drain, args=(child.stdout,), daemon=True).start()
    child.wait()


def client(directory, port, text, arguments):
    global child
    peer_common.report_ready()
    with open(os.path.join(directory, "client.out"), "wb") as output:
        child = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%s" % port] + arguments,
                                 stdin=subprocess.PIPE, stdout=output, stderr=subprocess.STDOUT)
        child.communicate(text.encode())
    with open(os.path.join(directory, "client.status.part"), "w") as status:
        status.write(str(child.returncode))
    os.rename(os.path.join(directory, "client.status.part"), os.path.join(directory, "client.status"))
    signal.pause()


def main():
    signal.signal(signal.SIGTERM, stop)
    if sys.argv[1] == "server":
        server(sys.argv[2], sys.argv[3:])
    else:
        client(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])


if __name__ == "__main__":
    main()
