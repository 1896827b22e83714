// Scripted peers of the client tests: the peer reports the port it listens on in its first line,
// "ready PORT"; scripts and recorded requests are files in the peer's own directory.
#include "tests/rest/rest_peer.h"

#include "tests/support/test_support.h"

#include <cstdlib>
#include <filesystem>

namespace {

int rest_peer_count = 0;

std::string rest_peer_directory()
{
    std::string directory = (std::filesystem::current_path() / ("peer" + std::to_string(rest_peer_count++))).string();
    std::filesystem::create_directories(directory);
    return directory;
}

std::string rest_peer_file(const std::string& directory, const char* stem, int index)
{
    return directory + "/" + stem + "." + std::to_string(index);
}

}  // namespace

rest_peer::rest_peer(const char* program) : directory_(rest_peer_directory()), process_(program, {directory_})
{
    const std::string& line = process_.first_line();
    if (line.rfind("ready ", 0) == 0) port_ = static_cast<unsigned>(std::atoi(line.c_str() + 6));
}

std::string rest_peer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void rest_peer::respond(int index, const std::string& bytes) const
{
    write_file(rest_peer_file(directory_, "response", index), bytes);
}

void rest_peer::mode(int index, const std::string& mode) const
{
    write_file(rest_peer_file(directory_, "mode", index), mode);
}

std::string rest_peer::request(int index) const { return read_file(rest_peer_file(directory_, "request", index)); }

int rest_peer::requests() const
{
    int count = 0;
    while (std::filesystem::exists(rest_peer_file(directory_, "request", count)))
        count++;
    return count;
}
