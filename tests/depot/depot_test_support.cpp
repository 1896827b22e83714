// Helpers of the depot tests: the program run through the shell with its streams in files, settings
// rewritten line by line, and a throw-away PostgreSQL cluster.
#include "tests/depot/depot_test_support.h"

#include "platform/platform.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Drives the depot program and the servers around it from tests. Short runs go through a shell
// command line with their streams in temporary files, while long-running servers are spawned
// directly and held by pid in background_process, whose destructor ends them. A depot is made
// first, then its depot.conf is rewritten, for instance to point at a running cluster, and only
// then is it served. Readiness is found by polling, either for an accepted connection or for a
// line in the error file, and polling gives up as soon as the process has ended.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Single quotes keep the shell from interpreting anything inside, so only the quote itself needs
// care: it closes the string, adds an escaped quote and opens it again. The word it's becomes
// 'it'\''s', and an empty word becomes '' and so still counts as an argument.
std::string shell_word(const std::string& word)
{
    std::string text = "'";
    for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}


int shell(const std::string& line)
{
    // system() returns a wait status rather than an exit code, so an exit with 3 has to be
    // unpacked by WEXITSTATUS. A shell that could not be started or was killed gives -1.
    int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The newest PostgreSQL server programs Debian installed.
std::string postgresql_bin()
{
    std::string found;
    std::error_code ignored;
    // With the error_code form a missing directory yields an empty loop instead of an exception,
    // and the caller gets an empty string.
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ignored)) {
        fs::path bin = entry.path() / "bin";
        if (fs::exists(bin / "initdb") && bin.string() > found) found = bin.string();
    }
    return found;
}

// Server programs refuse to run as root, so as root they run as nobody.
std::string as_cluster_user(const std::string& line)
{
    // The prefix covers just the program: redirections in the line are still opened by the calling
    // shell, as root. Files the program opens by itself need a directory that nobody can write to.
    if (geteuid() != 0) return line;
    return "runuser -u nobody -- " + line;
}

}  // namespace

command_result run_depot(const std::vector<std::string>& words, const std::string& input)
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/ostrel-depot-run-XXXXXX";
    char* made = mkdtemp(pattern);
    command_result result;
    if (made == nullptr) return result;
    std::string base = made;
    write_file(base + "/in", input);
    std::string line = shell_word(OSTREL_DEPOT_PROGRAM);
    for (const std::string& word : words) line.append(" ").append(shell_word(word));
    line += " <" + base + "/in >" + base + "/out 2>" + base + "/err";
    result.status = shell(line);
    result.out = read_file(base + "/out");
    result.err = read_file(base + "/err");
    std::error_code ignored;
    // Both streams have been read into the result by now, so nothing refers to the directory any
    // more.
    fs::remove_all(base, ignored);
    return result;
}

void set_depot_setting(const std::string& directory, const std::string& key, const std::string& value)
{
    std::istringstream lines(read_file(directory + "/depot.conf"));
    std::string text;
    bool replaced = false;
    for (std::string line; std::getline(lines, line);) {
        // The key must start the line and be followed by " =", so setting database leaves a
        // database_password line alone. A commented-out default such as "# database = x" also
        // matches and is turned into a live setting.
        if (line.rfind(key + " =", 0) == 0 || line.rfind("# " + key + " =", 0) == 0) {
            // Further lines for the same key are dropped, which leaves exactly one value in the
            // file.
            if (replaced) continue;
            line = key + " = " + value;
            replaced = true;
        }
        text += line + "\n";
    }
    // A key that occurs nowhere is appended at the end.
    if (!replaced) text += key + " = " + value + "\n";
    write_file(directory + "/depot.conf", text);
}

void make_depot(const std::string& directory, const std::vector<std::string>& extra)
{
    std::vector<std::string> words{"init", directory};
    words.insert(words.end(), extra.begin(), extra.end());
    command_result made = run_depot(words);
    // ASSERT_EQ returns from this function on failure, which is why it must return void. The
    // caller goes on running and has to check for the failure itself if it matters.
    ASSERT_EQ(made.status, 0) << made.err;
    set_depot_setting(directory, "hash_iterations", "1000");
}

std::string add_account(const std::string& directory, const std::string& name)
{
    command_result added = run_depot({"add-account", directory, name});
    // EXPECT_EQ is used because the function returns a value, which ASSERT_EQ does not allow.
    // After a failure the caller still receives whatever was printed.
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
    // The port field stays 0 from the initialiser, which asks the kernel to pick an unused port;
    // getsockname then tells which one it was. The result is 0 if either call fails.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    unsigned port = 0;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(probe);
    return port;
}

// Each early return skips the assignment to running at the end, which is what url() and the
// destructor go by. The steps depend on their order: password file, ownership, initdb, then server
// start.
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
        // The empty path stands for the directory itself. The server user must own it to create
        // data and server.log there, and must be able to read the password file.
        for (const char* path : {"", "/password"})
            if (chown((directory + path).c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return;
    }
    port = free_port();
    std::string data = directory + "/data";
    // initdb creates the superuser depot with the password from the file and demands scram
    // authentication, so clients must supply that password.
    if (shell(as_cluster_user(shell_word(bin + "/initdb") + " -D " + shell_word(data) + " -U depot -A scram-sha-256 --pwfile=" +
                              shell_word(directory + "/password") + " >" + shell_word(directory + "/initdb.log") + " 2>&1")) != 0)
        return;
    // The Unix socket goes into the cluster's own directory, and TCP is limited to the loopback
    // address that url() names.
    std::string options = "-p " + std::to_string(port) + " -k " + directory + " -c listen_addresses=127.0.0.1";
    // With -w pg_ctl returns once the server accepts connections or 120 seconds have passed, so
    // success means it is ready. The options are quoted as one word because pg_ctl hands them on
    // to the server.
    running = shell(as_cluster_user(shell_word(bin + "/pg_ctl") + " -D " + shell_word(data) + " -l " +
                                    shell_word(directory + "/server.log") + " -w -t 120 -o " + shell_word(options) +
                                    " start >/dev/null 2>&1")) == 0;
}

postgresql_cluster::~postgresql_cluster()
{
    // The server has to stop before its files are removed. Immediate mode skips the orderly
    // shutdown, which costs nothing as the data is deleted next.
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

// The URL carries no password, so that goes into a setting of its own. The cluster must be
// running, or the database setting is written empty.
void postgresql_cluster::configure(const std::string& depot_directory) const
{
    set_depot_setting(depot_directory, "database", url());
    set_depot_setting(depot_directory, "database_password", password);
}

namespace {

// The pointers lead into the strings of words, so the caller must keep that vector alive and
// unchanged while the result is in use. The closing null marks the end of the list for exec.
std::vector<char*> argument_vector(std::vector<std::string>& words)
{
    std::vector<char*> arguments;
    for (std::string& word : words) arguments.push_back(word.data());
    arguments.push_back(nullptr);
    return arguments;
}

bool port_accepts(unsigned port)
{
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool accepted = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return accepted;
}

}  // namespace

background_process::background_process(const std::vector<std::string>& words, const std::string& output_file,
                                       const std::string& error_file)
    : error_file(error_file)
{
    std::vector<std::string> copy = words;
    std::vector<char*> arguments = argument_vector(copy);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // O_TRUNC clears what an earlier run left under the same name, so a later search of the error
    // file sees this run's messages.
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = -1;
    // pid is set only when the spawn succeeds; the other methods treat a pid of 0 or less as no
    // process.
    if (posix_spawnp(&child, arguments[0], &files, nullptr, arguments.data(), environ) == 0) pid = child;
    posix_spawn_file_actions_destroy(&files);
}

background_process::~background_process()
{
    if (pid > 0) stop(SIGTERM);
}

bool background_process::running()
{
    if (pid <= 0) return false;
    int status = 0;
    // With WNOHANG waitpid returns 0 only while the child exists and has not ended.
    return waitpid(pid, &status, WNOHANG) == 0;
}

bool background_process::wait_for_port(unsigned port)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (port_accepts(port)) return true;
        // A process that has ended will not open the port, so the wait stops here instead of
        // lasting the full minute.
        if (!running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Returns the exit code of a normal end, or 128 plus the signal number: a process ended by
// SIGTERM, signal 15, gives 143. Without a process the result is -1.
int background_process::stop(int signal)
{
    if (pid <= 0) return -1;
    kill(pid, signal);
    int status = 0;
    // A process that does not end within a minute is killed, and the test sees 128 + 9.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child has been waited for and the kernel may reuse its number, so forgetting it keeps
    // the destructor from signalling a stranger.
    pid = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string background_process::errors() const { return read_file(error_file); }

depot_process::depot_process(const std::string& directory, const std::string& log_file)
    : background_process({OSTREL_DEPOT_PROGRAM, "serve", directory}, log_file, log_file + ".err")
{
}

depot_process::depot_process(const std::string& directory, const std::string& log_file, unsigned port)
    : background_process({OSTREL_DEPOT_PROGRAM, "serve", directory, "--port", std::to_string(port)}, log_file,
                         log_file + ".err")
{
}

bool depot_process::wait_until_serving()
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // The error file is read afresh in each round, and the program's own message serves as the
        // sign of readiness, so no port has to be known.
        if (errors().find("ostrel-depot: serving ") != std::string::npos) return true;
        if (!running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// "daemon off;" keeps nginx in the foreground. Otherwise the spawned process would fork and exit,
// and the stored pid would no longer belong to the server.
nginx_process::nginx_process(const std::string& configuration, const std::string& prefix)
    : background_process({fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx", "-c", configuration, "-p",
                          prefix + "/nginx", "-e", prefix + "/nginx/error.log", "-g", "daemon off;"},
                         "nginx.out", "nginx.err")
{
}

curl_result curl(const std::vector<std::string>& words)
{
    // The body goes to a file, so standard output holds nothing but the status code. That is "000"
    // when no response came, which atoi turns into 0.
    std::vector<std::string> line{"curl", "-s", "-o", "curl.body", "-w", "%{http_code}", "--max-time", "120"};
    line.insert(line.end(), words.begin(), words.end());
    std::vector<char*> arguments = argument_vector(line);
    curl_result result;
    std::error_code ignored;
    // Removing the old file keeps a request that writes no body from showing the previous one's.
    fs::remove("curl.body", ignored);
    if (platform_spawn(const_cast<const char* const*>(arguments.data()), "curl.status", true) < 0) return result;
    result.status = std::atoi(read_file("curl.status").c_str());
    result.body = read_file("curl.body");
    return result;
}

// The lambda is called at once to build the argument list before the base class is constructed, so
// capturing words by reference is sound. There is no -o here, so the body lands in
// background-curl.out.
background_curl::background_curl(const std::vector<std::string>& words)
    : background_process(
          [&words] {
              std::vector<std::string> line{"curl", "-s", "--max-time", "600"};
              line.insert(line.end(), words.begin(), words.end());
              return line;
          }(),
          "background-curl.out", "background-curl.err")
{
}
