// Helpers of the depot tests: the program run through the shell with its streams in files, settings
// rewritten line by line, and a throw-away PostgreSQL cluster.
#include "tests/depot/depot_test_support.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string shell_word(const std::string& word)
{
    std::string text = "'";
    for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}


int shell(const std::string& line)
{
    int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The newest PostgreSQL server programs Debian installed.
std::string postgresql_bin()
{
    std::string found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ignored)) {
        fs::path bin = entry.path() / "bin";
        if (fs::exists(bin / "initdb") && bin.string() > found) found = bin.string();
    }
    return found;
}

// Server programs refuse to run as root, so as root they run as nobody.
std::string as_cluster_user(const std::string& line)
{
    if (geteuid() != 0) return line;
    return "runuser -u nobody -- " + line;
}

}  // namespace

command_result run_depot(const std::vector<std::string>& words, const std::string& input)
{
    char pattern[] = "/tmp/ostrel-depot-run-XXXXXX";
    char* made = mkdtemp(pattern);
    command_result result;
    if (made == nullptr) return result;
    std::string base = made;
    write_file(base + "/in", input);
    std::string line = shell_word(OSTREL_DEPOT_PROGRAM);
    for (const std::string& word : words) line += " " + shell_word(word);
    line += " <" + base + "/in >" + base + "/out 2>" + base + "/err";
    result.status = shell(line);
    result.out = read_file(base + "/out");
    result.err = read_file(base + "/err");
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return result;
}

void set_depot_setting(const std::string& directory, const std::string& key, const std::string& value)
{
    std::istringstream lines(read_file(directory + "/depot.conf"));
    std::string text;
    bool replaced = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + " =", 0) == 0 || line.rfind("# " + key + " =", 0) == 0) {
            if (replaced) continue;
            line = key + " = " + value;
            replaced = true;
        }
        text += line + "\n";
    }
    if (!replaced) text += key + " = " + value + "\n";
    write_file(directory + "/depot.conf", text);
}

void make_depot(const std::string& directory, const std::vector<std::string>& extra)
{
    std::vector<std::string> words{"init", directory};
    words.insert(words.end(), extra.begin(), extra.end());
    command_result made = run_depot(words);
    ASSERT_EQ(made.status, 0) << made.err;
    set_depot_setting(directory, "hash_iterations", "1000");
}

std::string add_account(const std::string& directory, const std::string& name)
{
    command_result added = run_depot({"add-account", directory, name});
    EXPECT_EQ(added.status, 0) << added.err;
    std::string key = added.out;
    while (!key.empty() && key.back() == '\n') key.pop_back();
    return key;
}

unsigned free_port()
{
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    unsigned port = 0;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(probe);
    return port;
}

postgresql_cluster::postgresql_cluster()
{
    std::string bin = postgresql_bin();
    if (bin.empty()) return;
    char pattern[] = "/tmp/ostrel-depot-pg-XXXXXX";
    char* made = mkdtemp(pattern);
    if (made == nullptr) return;
    directory = made;
    write_file(directory + "/password", password + "\n");
    if (geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr) return;
        for (const char* path : {"", "/password"})
            if (chown((directory + path).c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return;
    }
    port = free_port();
    std::string data = directory + "/data";
    if (shell(as_cluster_user(shell_word(bin + "/initdb") + " -D " + shell_word(data) + " -U depot -A scram-sha-256 --pwfile=" +
                              shell_word(directory + "/password") + " >" + shell_word(directory + "/initdb.log") + " 2>&1")) != 0)
        return;
    std::string options = "-p " + std::to_string(port) + " -k " + directory + " -c listen_addresses=127.0.0.1";
    running = shell(as_cluster_user(shell_word(bin + "/pg_ctl") + " -D " + shell_word(data) + " -l " +
                                    shell_word(directory + "/server.log") + " -w -t 120 -o " + shell_word(options) +
                                    " start >/dev/null 2>&1")) == 0;
}

postgresql_cluster::~postgresql_cluster()
{
    if (running)
        shell(as_cluster_user(shell_word(postgresql_bin() + "/pg_ctl") + " -D " + shell_word(directory + "/data") +
                              " -m immediate -w stop >/dev/null 2>&1"));
    std::error_code ignored;
    if (!directory.empty()) fs::remove_all(directory, ignored);
}

std::string postgresql_cluster::url() const
{
    if (!running) return std::string();
    return "postgresql://depot@127.0.0.1:" + std::to_string(port) + "/postgres";
}

void postgresql_cluster::configure(const std::string& depot_directory) const
{
    set_depot_setting(depot_directory, "database", url());
    set_depot_setting(depot_directory, "database_password", password);
}
