// Scripted peers of the client tests: Python programs from tests/peers/ started on a loopback port
// they choose themselves, each with a directory of its own for scripts and recorded requests.
#pragma once

#include "tests/support/peer_process.h"

#include <string>

class rest_peer {
  public:
    // program: a file name in tests/peers/; the peer gets a fresh directory (below the current one).
    explicit rest_peer(const char* program);

    bool ready() const { return port_ != 0; }
    unsigned port() const { return port_; }
    const std::string& directory() const { return directory_; }
    // "http://127.0.0.1:PORT" followed by path.
    std::string url(const std::string& path) const;
    // The answer to the Nth connection (from 0); the last one given serves every later connection.
    void respond(int index, const std::string& bytes) const;
    // "silent", "drip" or "hold" for the Nth connection.
    void mode(int index, const std::string& mode) const;
    // The exact bytes of the Nth request received; empty when there was none.
    std::string request(int index) const;
    int requests() const;

  private:
    // The directory exists before the process starts: the peer works in it from its first moment.
    std::string directory_;
    peer_process process_;
    unsigned port_ = 0;
};
