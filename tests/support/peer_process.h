// Scripted peers of the network tests: a program from tests/peers/ run with the Python interpreter
// CMake found, its first line read with a time-out, the process stopped when the test ends. Under
// Wine the peers run on the Linux side of the same loopback, started through the peer broker of the
// wine-run wrapper.
#pragma once

#include <string>
#include <vector>

// Starts tests/peers/<program> below $OSTREL_SOURCE_DIR with these arguments and waits for the first
// line it prints (the peers report there that they listen); stops the process on destruction. The
// waits end when the line comes or the peer ends; their bound is only for a peer that hangs.
class peer_process {
  public:
    peer_process(const std::string& program, const std::vector<std::string>& arguments);
    ~peer_process();
    peer_process(const peer_process&) = delete;
    peer_process& operator=(const peer_process&) = delete;

    // Without its newline; empty when the peer did not start or said nothing in time.
    const std::string& first_line() const { return first_line_; }
    // The next line the peer prints (an event it reports), without its newline; empty when it ended.
    std::string next_line();

  private:
    long process_ = -1;  // the process id on Linux; on Windows the broker connection that keeps the peer
    int output_ = -1;    // Linux: the reading end of the peer's standard output
    std::string first_line_;
};
