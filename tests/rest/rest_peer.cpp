// Scripted peers of the client tests: started with the Python interpreter CMake found, stopped by
// their process id when the test ends; they report the port they listen on in their first line.
#include "tests/rest/rest_peer.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int rest_peer_ready_wait_ms = 10000;
int rest_peer_count = 0;

std::string rest_peer_line(int descriptor)
{
    std::string line;
    pollfd watched = {descriptor, POLLIN, 0};
    char byte = 0;
    while (poll(&watched, 1, rest_peer_ready_wait_ms) == 1 && read(descriptor, &byte, 1) == 1) {
        if (byte == '\n') return line;
        line += byte;
    }
    return std::string();
}

}  // namespace

rest_peer::rest_peer(const char* program)
{
    directory_ = (std::filesystem::current_path() / ("peer" + std::to_string(rest_peer_count++))).string();
    std::filesystem::create_directories(directory_);
    const char* source = std::getenv("OSTREL_SOURCE_DIR");
    std::string path = std::string(source != nullptr ? source : REST_SOURCE_DIR) + "/tests/peers/" + program;
    int output[2];
    if (pipe(output) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(output[1], STDOUT_FILENO);
        ::close(output[0]);
        ::close(output[1]);
        execl(REST_PYTHON, REST_PYTHON, path.c_str(), directory_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(output[1]);
    if (pid_ > 0) {
        std::string line = rest_peer_line(output[0]);
        if (line.rfind("ready ", 0) == 0) port_ = static_cast<unsigned>(std::atoi(line.c_str() + 6));
    }
    ::close(output[0]);
}

rest_peer::~rest_peer()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

std::string rest_peer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void rest_peer::respond(int index, const std::string& bytes) const
{
    std::ofstream file(directory_ + "/response." + std::to_string(index), std::ios::binary);
    file << bytes;
}

void rest_peer::mode(int index, const std::string& mode) const
{
    std::ofstream file(directory_ + "/mode." + std::to_string(index), std::ios::binary);
    file << mode;
}

std::string rest_peer::request(int index) const
{
    std::ifstream file(directory_ + "/request." + std::to_string(index), std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

int rest_peer::requests() const
{
    int count = 0;
    while (std::filesystem::exists(directory_ + "/request." + std::to_string(count)))
        count++;
    return count;
}
