// Scripted peers of the network tests: started through fork and exec with their output on a pipe,
// stopped by their process id.
#include "tests/support/peer_process.h"

#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Only a peer that hangs runs into this: one that fails ends, and its pipe with it.
constexpr int peer_ready_wait_ms = 120000;

std::string peer_program_path(const std::string& program)
{
    const char* source = std::getenv("OSTREL_SOURCE_DIR");
    return std::string(source != nullptr ? source : OSTREL_TEST_SOURCE_DIR) + "/tests/peers/" + program;
}

// The next line, however the pipe splits it; empty when the peer ended or hangs.
std::string peer_first_line(int descriptor)
{
    std::string line;
    pollfd watched = {descriptor, POLLIN, 0};
    char byte = 0;
    while (poll(&watched, 1, peer_ready_wait_ms) == 1 && read(descriptor, &byte, 1) == 1) {
        if (byte == '\n') return line;
        line += byte;
    }
    return std::string();
}

}  // namespace

peer_process::peer_process(const std::string& program, const std::vector<std::string>& arguments)
{
    // -B: importing the peers' shared module must not write bytecode into the source tree.
    std::vector<std::string> words = {OSTREL_TEST_PYTHON, "-B", peer_program_path(program)};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int output[2];
    if (pipe(output) != 0) return;
    pid_t child = fork();
    process_ = child;
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        ::close(output[0]);
        ::close(output[1]);
        execv(OSTREL_TEST_PYTHON, argv.data());
        _exit(127);
    }
    ::close(output[1]);
    output_ = output[0];
    if (process_ > 0) first_line_ = peer_first_line(output_);
}

std::string peer_process::next_line() { return output_ >= 0 ? peer_first_line(output_) : std::string(); }

peer_process::~peer_process()
{
    if (output_ >= 0) ::close(output_);
    if (process_ <= 0) return;
    kill(static_cast<pid_t>(process_), SIGTERM);
    waitpid(static_cast<pid_t>(process_), nullptr, 0);
}
