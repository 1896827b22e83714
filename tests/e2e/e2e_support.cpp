// Helpers of the end-to-end tests: a depot made with the depot's own commands and served over TLS,
// and the tool run in a sandbox through fork and exec, its output in files.
#include "tests/e2e/e2e_support.h"

#include "tls/tls_material.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Each step goes through fork and execve, with output sent to files that are read back once the
// child has ended. The depot constructor runs init, settings, accounts, packing, publishing and
// serve in that order and returns at the first failure it checks for, with the reason in problem.
// A sandbox keeps its settings in a map and writes them to the configuration file at each start,
// so a test may change them between runs. Its run.in, run.out and run.err have fixed names, so a
// sandbox carries one run at a time.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// The transfer tests cut or stall the package after as many as 600000 bytes, so this file must
// keep the package longer than that.
constexpr std::size_t e2e_large_file = 700 * 1024;

// A final newline adds no empty entry, while an unfinished last line counts as a line: "a\nb\n"
// and "a\nb" both give two.
std::vector<std::string> e2e_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Variables of the test's own environment that would change what the tool does.
bool e2e_inherited(const char* entry)
{
    // The "=" belongs to the compared prefix, so RESTDEBUG=1 is dropped but a longer name that
    // merely begins with RESTDEBUG passes. The first two names are set by start_run itself and
    // must not arrive twice.
    for (const char* name : {"OSTREL_REGISTRY_ROOT=", "OSTREL_INSTALL_CONFIG=", "RESTDEBUG=", "ALLOCATION_CHECK=",
                             "_HTTP_PROXY=", "https_proxy=", "HTTPS_PROXY="})
        if (std::strncmp(entry, name, std::strlen(name)) == 0) return false;
    return true;
}

// Starts the words in a directory with extra environment entries; standard input from in_file (empty:
// none), output and errors into files. The process id, or -1.
int e2e_start(const std::vector<std::string>& words, const std::string& directory,
              const std::vector<std::string>& environment, const std::string& out_file, const std::string& err_file,
              const std::string& in_file = "")
{
    // execve wants writable char pointers, so they point into this copy, which has to stay
    // unchanged until the call.
    std::vector<std::string> copy = words;
    std::vector<char*> arguments;
    for (std::string& word : copy) arguments.push_back(word.data());
    arguments.push_back(nullptr);
    std::vector<std::string> entries = environment;
    for (char** entry = environ; *entry != nullptr; entry++)
        if (e2e_inherited(*entry)) entries.emplace_back(*entry);
    // Pointers are taken only after the list is complete, because growing the vector moves its
    // strings and would leave earlier pointers dangling.
    std::vector<char*> variables;
    for (std::string& entry : entries) variables.push_back(entry.data());
    variables.push_back(nullptr);
    std::fflush(stdout);
    // The argument and variable arrays are built before the fork, so the child has only system
    // calls left to make. It leaves through _exit, which skips the test process's exit handlers
    // and buffered output.
    pid_t child = fork();
    if (child == 0) {
        // The three files are opened before chdir, so relative names count from the test's own
        // directory. The program is looked up after it, which is why "./ostrel-install" means the
        // copy in the start directory.
        int in = open(in_file.empty() ? "/dev/null" : in_file.c_str(), O_RDONLY);
        int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            chdir(directory.c_str()) != 0)
            _exit(126);
        // No PATH search takes place, so the first word must be a path. A program that cannot be
        // run shows up as status 127, and a failed setup as 126, not as -1.
        execve(arguments[0], arguments.data(), variables.data());
        _exit(127);
    }
    return child;
}

// The exit status of a started process (128 + signal when killed).
int e2e_wait(int child)
{
    int status = 0;
    // The test for a negative id must come first: waitpid(-1) would wait for whichever child ends
    // next, which could be a different process of the test.
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A run ended by SIGKILL (9) gives 137, the form the kill tests compare with.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

int e2e_spawn(const std::vector<std::string>& words, const std::string& directory,
              const std::vector<std::string>& environment, const std::string& out_file, const std::string& err_file,
              const std::string& in_file = "")
{
    return e2e_wait(e2e_start(words, directory, environment, out_file, err_file, in_file));
}

// A program of the build with its output: status, standard output, standard error.
e2e_result e2e_run_in(const std::vector<std::string>& words, const std::string& directory,
                      const std::vector<std::string>& environment, const std::string& files)
{
    // The files argument is a path prefix: root + "/pack" gives pack.out and pack.err. A later
    // call with the same prefix truncates them, so they are read before returning.
    e2e_result result;
    result.status = e2e_spawn(words, directory, environment, files + ".out", files + ".err");
    result.out = read_file(files + ".out");
    result.err = read_file(files + ".err");
    return result;
}

// A UUID in its text form (lower-case hexadecimal, hyphens after 8, 12, 16 and 20 digits) at text[at].
bool e2e_is_uuid(const std::string& text, std::size_t at)
{
    // This bound keeps the 36 reads below inside the text, so a caller may ask at any position.
    if (at + 36 > text.size()) return false;
    for (std::size_t index = 0; index < 36; index++) {
        char c = text[at + index];
        // Each hyphen shifts the later ones by one: after 8, 12, 16 and 20 digits they stand at 8,
        // 13, 18 and 23.
        bool hyphen = index == 8 || index == 13 || index == 18 || index == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

void e2e_make_sample(const std::string& directory)
{
    for (const char* sub : {"bin", "fonts", "images", "data"}) fs::create_directories(directory + "/" + sub);
    write_file(directory + "/bin/ostrel.exe", "Ostrel runtime (test build)\n");
    write_file(directory + "/bin/empty.cfg", "");
    write_file(directory + "/fonts/standard.fmf", "standard font metrics\n");
    write_file(directory + "/images/standard.rgb", std::string(3000, '\xaa'));
    write_file(directory + "/readme.txt", "Read me first.\n");
    std::string large(e2e_large_file, 0);
    // A fixed seed gives the same bytes in each run, and they hardly compress, so the package
    // stays large. Bits 23 to 30 are used because the low bits of such a generator repeat quickly;
    // the first byte comes out as 0xa7.
    unsigned state = 12345;
    for (char& byte : large) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 23);
    }
    write_file(directory + "/data/large.bin", large);
    // Explicit modes keep the tree independent of the umask. The iterator does not yield the top
    // directory, so that one is set separately.
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    chmod(directory.c_str(), 0755);
}

std::map<std::string, std::string> e2e_tree(const std::string& directory)
{
    std::map<std::string, std::string> tree;
    std::error_code ignored;
    // With the error code, a directory that does not exist gives an empty map instead of an
    // exception.
    for (const auto& entry : fs::recursive_directory_iterator(directory, ignored)) {
        std::string relative = fs::relative(entry.path(), directory).string();
        tree[relative] = entry.is_directory() ? "<directory>" : read_file(entry.path().string());
    }
    return tree;
}

e2e_depot::e2e_depot(const std::map<std::string, std::string>& settings, const std::vector<std::string>& engines)
{
    scratch = std::make_unique<scratch_directory>();
    std::string root = scratch->path;
    directory = root + "/depot";
    sample = root + "/sample";
    port = free_port();
    command_result made = run_depot({"init", directory, "--port", std::to_string(port)});
    if (made.status != 0) {
        problem = "init: " + made.err;
        return;
    }
    set_depot_setting(directory, "hash_iterations", "1000");  // tests verify secrets often
    set_depot_setting(directory, "threads", "4");
    for (const auto& [key, value] : settings) set_depot_setting(directory, key, value);
    this->key = add_account(directory, "alice");
    command_result user = run_depot({"set-depot-password", directory, e2e_depot_user}, std::string(e2e_depot_password) + "\n");
    if (this->key.empty() || user.status != 0) {
        problem = "accounts: " + user.err;
        return;
    }

    e2e_make_sample(sample);
    e2e_result tar = e2e_run_in({"/bin/tar", "-c", "-z", "-f", root + "/sample.tar.gz", "-C", sample, "."}, root, {},
                                root + "/tar");
    if (tar.status != 0) {
        problem = "tar: " + tar.err;
        return;
    }
    for (const std::string& engine : engines) {
        // The name must match the one package() composes: "mysql" gives vorn64mysql-win11.json.
        std::string package = root + "/vorn64" + engine + "-win11.json";
        e2e_result packed = e2e_run_in({OSTREL_PACK_PROGRAM, root + "/sample.tar.gz", package}, root, {}, root + "/pack");
        command_result published = run_depot({"publish", directory, package});
        if (packed.status != 0 || published.status != 0) {
            problem = "pack and publish: " + packed.out + packed.err + published.err;
            return;
        }
        entry_lines = packed.out;
    }

    // Settings, accounts and packages are in place before serve starts. Members are destroyed in
    // reverse order of declaration, so server goes before the scratch directory that holds its
    // depot and log.
    server = std::make_unique<depot_process>(directory, root + "/serve.log");
    if (!server->wait_until_serving()) {
        problem = "serve: " + server->errors();
        return;
    }
    // Set last, so that each early return above leaves it false and a suite's SetUp can stop with
    // the text in problem.
    ready = true;
}

std::string e2e_depot::package(const std::string& engine) const
{
    return directory + "/current/vorn64" + engine + "-win11.json";
}

std::vector<std::string> e2e_depot::log_lines(std::size_t expected) const
{
    std::string log = scratch->path + "/serve.log";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> lines = e2e_lines(read_file(log));
    // With expected at 0 the log is read once and returned. After 30 seconds the shorter list is
    // returned without an error, so callers check the size before indexing.
    while (lines.size() < expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lines = e2e_lines(read_file(log));
    }
    return lines;
}

std::vector<std::string> e2e_depot::registrations() const
{
    return e2e_lines(run_depot({"registrations", directory}).out);
}

void e2e_depot::sign(const std::string& file) const
{
    // A failed ASSERT returns from this function only; the calling test goes on unless it checks
    // for a fatal failure.
    ASSERT_EQ(tls_sign_file((directory + "/keys/signing-key.pem").c_str(), file.c_str(), (file + ".sig").c_str()), 0);
}

// The three paths are built from scratch.path, so scratch must stay declared before them in the
// struct.
e2e_sandbox::e2e_sandbox(const e2e_depot& depot)
    : start(scratch.path + "/start"), registry(scratch.path + "/registry"), config(scratch.path + "/install.conf")
{
    fs::create_directories(start);
    settings = {
        {"service_host", depot.host()},
        {"depot_host", depot.host()},
        {"depot_user", e2e_depot_user},
        {"depot_password", e2e_depot_password},
        {"trust_file", depot.directory + "/tls/authority.pem"},
        {"depot_public_key_file", depot.directory + "/signing-public.pem"},
        {"database_password", e2e_database_password},
        {"default_domain", "corp.example"},
        // The depot runs on this machine, where the tool would not ask for the gzip copy by itself.
        {"compressed_download", "yes"},
    };
}

int e2e_sandbox::start_run(const std::vector<std::string>& arguments, const std::string& program) const
{
    std::string text = "# written by the end-to-end test\n";
    for (const auto& [key, value] : settings) text += key + " = " + value + "\n";
    write_file(config, text);
    chmod(config.c_str(), 0600);
    std::vector<std::string> words = {program.empty() ? std::string(OSTREL_INSTALL_PROGRAM) : program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::string files = scratch.path + "/run";
    // run() writes or removes this file before calling here. A direct start_run takes whatever the
    // last run() left, or /dev/null when there is none.
    std::string input = file_exists(files + ".in") ? files + ".in" : "";
    return e2e_start(words, start, {"OSTREL_REGISTRY_ROOT=" + registry, "OSTREL_INSTALL_CONFIG=" + config},
                     files + ".out", files + ".err", input);
}

e2e_result e2e_sandbox::wait_run(int process) const
{
    e2e_result result;
    std::string files = scratch.path + "/run";
    // The wait comes before the reads, since the output files are complete only once the process
    // has ended.
    result.status = e2e_wait(process);
    result.out = read_file(files + ".out");
    result.err = read_file(files + ".err");
    return result;
}

e2e_result e2e_sandbox::run(const std::vector<std::string>& arguments, const std::string& program,
                            const std::string& input) const
{
    std::string in_file = scratch.path + "/run.in";
    // Removing the file keeps the input of an earlier run from reaching this one.
    if (input.empty())
        std::remove(in_file.c_str());
    else
        write_file(in_file, input);
    return wait_run(start_run(arguments, program));
}

std::vector<std::string> e2e_sandbox::start_entries() const
{
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(start)) entries.push_back(entry.path().filename().string());
    // Directory order is unspecified, and tests compare the result with fixed lists.
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::map<std::string, std::string> e2e_sandbox::registry_values(const std::string& key) const
{
    std::map<std::string, std::string> values;
    std::error_code ignored;
    // A key that was never written gives an empty map, so a test can check that a value is absent
    // without creating the key.
    for (const auto& entry : fs::directory_iterator(registry + "/SOFTWARE/Ostrel/" + key, ignored))
        values[entry.path().filename().string()] = read_file(entry.path().string());
    return values;
}

std::string e2e_normalised(std::string text, const std::string& start)
{
    // The search resumes at the replacement itself, which ends only because start is a non-empty
    // path with a slash, and "START" has none.
    for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at))
        text.replace(at, start.size(), "START");
    std::string fixed;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t digits = 0;
        // "qxt1700 : OK" has four digits, so seven characters are skipped and "qxtN : OK" results.
        // A "qxt" with no digit after it is copied unchanged.
        if (text.compare(at, 3, "qxt") == 0)
            while (at + 3 + digits < text.size() && std::isdigit(static_cast<unsigned char>(text[at + 3 + digits])))
                digits++;
        if (digits > 0) {
            fixed += "qxtN";
            at += 3 + digits;
        } else if (e2e_is_uuid(text, at)) {
            fixed += "UUID";
            at += 36;
        } else {
            fixed += text[at++];
        }
    }
    return fixed;
}
