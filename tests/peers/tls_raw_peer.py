#!/usr/bin/env python3
# Scripted raw HTTPS peer: the raw peer of rest_raw_peer.py behind Python's ssl module. Listens on a
# loopback port of its own choosing with the certificate chain and key given, prints "ready PORT", and
# answers the Nth connection that completes its handshake from DIR/response.N (the last one again
# when there are fewer), after saving every byte it received in it, decrypted, in DIR/request.N.
# A connection whose handshake fails is counted apart: DIR/refused.K holds the reason, and none of its
# bytes ever reach a request file. Each event is also reported on standard output once its file is
# written ("refused K", "served N"), so a test waits for the event rather than for a time.
import os
import ssl
import sys

import peer_common
import rest_raw_peer


def main():
    directory, chain, key = sys.argv[1:4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(chain, key)
    listener = peer_common.listen()
    peer_common.report_ready(listener.getsockname()[1])
    served = 0
    refused = 0
    while True:
        client, _ = listener.accept()
        client.settimeout(peer_common.TIMEOUT)
        try:
            secured = context.wrap_socket(client, server_side=True)
        except (ssl.SSLError, OSError) as failure:
            with open(os.path.join(directory, "refused.%d" % refused), "w") as record:
                record.write(str(failure))
            client.close()
            peer_common.report("refused", refused)
            refused += 1
            continue
        try:
            rest_raw_peer.serve(secured, directory, served)
        except OSError:
            pass
        try:
            secured.close()
        except OSError:
            pass
        peer_common.report("served", served)
        served += 1


if __name__ == "__main__":
    main()
