// The package download as it meets real networks: a body cut short is asked for again from its last
// byte (nginx answering the range, a scripted peer answering as for a changed file) and the install
// still ends with exactly the packed tree.
#include "platform/platform.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/peer_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class e2e_transfer : public testing::Test {
  protected:
    static inline e2e_depot* depot = nullptr;
    static inline std::unique_ptr<nginx_process> nginx;
    static inline unsigned nginx_port = 0;
    static inline std::string nginx_problem;
    std::unique_ptr<e2e_sandbox> sandbox;

    static void SetUpTestSuite()
    {
        depot = new e2e_depot({}, {"mysql"});
        if (!depot->ready) return;
        nginx_port = free_port();
        // nginx serves only the depot's files here; the tool reaches serve itself over TLS for the
        // service. nginx-config prints its route for a serve that speaks plain HTTP behind it, so it
        // reads a depot.conf without tls, which is put back at once.
        std::string conf = depot->directory + "/depot.conf";
        std::string kept = read_file(conf);
        std::istringstream lines(kept);
        std::string plain;
        for (std::string line; std::getline(lines, line);)
            plain += (line.rfind("tls", 0) == 0 ? std::string("tls =") : line) + "\n";
        write_file(conf, plain);
        command_result config = run_depot({"nginx-config", depot->directory, "--listen",
                                           "127.0.0.1:" + std::to_string(nginx_port), "--user", platform_user_name()});
        write_file(conf, kept);
        if (config.status != 0) {
            nginx_problem = config.err;
            return;
        }
        write_file(depot->directory + "/nginx.conf", config.out);
        // These cases count the package's own bytes; the compressed one makes its copy itself.
        fs::remove(depot->package("mysql") + ".gz");
        nginx = std::make_unique<nginx_process>(depot->directory + "/nginx.conf", depot->directory);
        if (!nginx->wait_for_port(nginx_port)) nginx_problem = nginx->errors();
    }
    static void TearDownTestSuite()
    {
        nginx.reset();
        delete depot;
        depot = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(depot->ready) << depot->problem;
        sandbox = std::make_unique<e2e_sandbox>(*depot);
    }
    std::vector<std::string> arguments() const
    {
        return {"--account", "alice", "--key", depot->key, "--engine", "mysql", "--hostname", "host-1"};
    }
    std::string quiet_lines() const
    {
        return "check for update : OK\ncheck hostname : OK\npreparing security : OK\ncheck authorization : OK\n"
               "qxtN : OK\n" +
               depot->entry_lines + "preparing security : OK\ninstallation terminated : OK\n";
    }
    void expect_installed_tree() const
    {
        EXPECT_EQ(sandbox->start_entries(), std::vector<std::string>{"wvorn64"});
        EXPECT_TRUE(e2e_tree(sandbox->start + "/wvorn64") == e2e_tree(depot->sample))
            << "the installed tree differs from the packed one";
    }
    std::string package_directory() const { return fs::path(depot->package("mysql")).parent_path().string(); }
};

// nginx answers the resumption with 206 from the byte asked for, under the ETag of its first answer.
TEST_F(e2e_transfer, a_cut_download_resumes_from_its_last_byte_through_nginx)
{
    ASSERT_TRUE(nginx_problem.empty()) << nginx_problem;
    // Only the first connection, the package's, is cut; the resumption and the signature pass whole.
    peer_process relay("tcp_cut_relay.py", {std::to_string(nginx_port), "300000", "cut", "0"});
    ASSERT_EQ(relay.first_line().rfind("ready ", 0), 0u);
    sandbox->settings["depot_host"] = "localhost:" + relay.first_line().substr(6);
    std::string access = depot->directory + "/nginx/access.log";
    std::size_t logged = file_exists(access) ? read_file(access).size() : 0;
    e2e_result run = sandbox->run(arguments());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(e2e_normalised(run.out, sandbox->start), quiet_lines());
    expect_installed_tree();
    EXPECT_NE(read_file(access).substr(logged).find("\" 206 "), std::string::npos) << "no range was answered";
}

// The scripted peer answers the resumption with 206 while the ETag matches ("resume"), or with the
// whole file as for one replaced since ("changed"): then the package starts over from zero, and what
// was staged and hashed before is dropped, not mixed with the new bytes.
TEST_F(e2e_transfer, a_cut_download_is_asked_for_again_with_its_validator)
{
    for (const char* mode : {"resume", "changed"}) {
        SCOPED_TRACE(mode);
        sandbox = std::make_unique<e2e_sandbox>(*depot);
        std::string served = package_directory();
        fs::remove(served + "/requests.log");
        peer_process peer("range_peer.py", {served, depot->directory + "/tls/server.pem",
                                            depot->directory + "/keys/server-key.pem", "200000", mode});
        ASSERT_EQ(peer.first_line().rfind("ready ", 0), 0u);
        sandbox->settings["depot_host"] = "localhost:" + peer.first_line().substr(6);
        e2e_result run = sandbox->run(arguments());
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(e2e_normalised(run.out, sandbox->start), quiet_lines());
        expect_installed_tree();
        std::vector<std::string> requests;
        std::istringstream lines(read_file(served + "/requests.log"));
        for (std::string line; std::getline(lines, line);) requests.push_back(line);
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[0], "GET /ostrel/depot/current/vorn64mysql-win11.json HTTP/1.1 range= if-range=");
        EXPECT_EQ(requests[1], "GET /ostrel/depot/current/vorn64mysql-win11.json HTTP/1.1 range=bytes=200000- "
                               "if-range=\"package-1\"");
        EXPECT_EQ(requests[2].rfind("GET /ostrel/depot/current/vorn64mysql-win11.json.sig ", 0), 0u);
        fs::remove(served + "/requests.log");
    }
}

// The package bytes of the access log lines of nginx since offset: the size sent for each answer to
// the package (not its signature).
std::vector<long long> package_bytes_sent(const std::string& log, std::size_t offset)
{
    std::vector<long long> sizes;
    std::istringstream lines(log.substr(offset));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("vorn64mysql-win11.json HTTP") == std::string::npos) continue;
        std::size_t quote = line.find("\" ", line.find("vorn64mysql-win11.json HTTP"));
        std::istringstream fields(line.substr(quote + 2));
        int status = 0;
        long long bytes = 0;
        fields >> status >> bytes;
        sizes.push_back(bytes);
    }
    return sizes;
}

// With a gzip copy beside the package, nginx sends it compressed; the tool inflates it on the way
// and checks the signature over the package itself, whole or resumed after a cut.
TEST_F(e2e_transfer, a_compressed_package_is_inflated_on_the_way)
{
    ASSERT_TRUE(nginx_problem.empty()) << nginx_problem;
    std::string package = depot->package("mysql");
    ASSERT_EQ(std::system(("gzip -kf9 '" + package + "'").c_str()), 0);
    long long package_size = static_cast<long long>(fs::file_size(package));
    long long compressed = static_cast<long long>(fs::file_size(package + ".gz"));
    std::string access = depot->directory + "/nginx/access.log";
    for (const char* limit : {"0", "150000"}) {
        SCOPED_TRACE(limit);
        sandbox = std::make_unique<e2e_sandbox>(*depot);
        std::unique_ptr<peer_process> relay;
        std::string port = std::to_string(nginx_port);
        if (std::string(limit) != "0") {
            relay = std::make_unique<peer_process>("tcp_cut_relay.py",
                                                   std::vector<std::string>{port, limit, "cut", "0"});
            ASSERT_EQ(relay->first_line().rfind("ready ", 0), 0u);
            port = relay->first_line().substr(6);
        }
        sandbox->settings["depot_host"] = "localhost:" + port;
        std::size_t logged = file_exists(access) ? read_file(access).size() : 0;
        e2e_result run = sandbox->run(arguments());
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(e2e_normalised(run.out, sandbox->start), quiet_lines());
        expect_installed_tree();
        std::vector<long long> sent = package_bytes_sent(read_file(access), logged);
        // What nginx sent is the compressed copy, never the package itself. After a cut it answers the
        // resumption of a gzip answer with the whole copy again, which the tool starts over with.
        ASSERT_EQ(sent.size(), std::string(limit) == "0" ? 1u : 2u);
        // (A cut answer may be logged short: nginx stops when the relay closes.)
        for (long long bytes : sent) EXPECT_LE(bytes, compressed) << read_file(access).substr(logged);
        EXPECT_EQ(sent.back(), compressed) << read_file(access).substr(logged);
        EXPECT_LT(compressed, package_size * 3 / 5);
    }
    fs::remove(package + ".gz");
}

// An earlier installation, changed locally: two files the package replaces and one it does not name.
std::map<std::string, std::string> e2e_old_tree(const std::string& start)
{
    fs::create_directories(start + "/wvorn64/bin");
    write_file(start + "/wvorn64/readme.txt", "old readme");
    write_file(start + "/wvorn64/bin/ostrel.exe", "old program");
    write_file(start + "/wvorn64/local.cfg", "kept by the user");
    return e2e_tree(start + "/wvorn64");
}

// Killed while the package arrives (its first bytes, or half-way through a large file being staged),
// the run leaves the installation as it was; the next run ends with the packed tree, the user's own
// file still there.
TEST_F(e2e_transfer, a_run_killed_during_the_download_leaves_the_old_tree_and_the_rerun_ends_with_the_new)
{
    for (const char* limit : {"2000", "600000"}) {
        SCOPED_TRACE(limit);
        sandbox = std::make_unique<e2e_sandbox>(*depot);
        std::map<std::string, std::string> old_tree = e2e_old_tree(sandbox->start);
        peer_process relay("tcp_cut_relay.py", {std::to_string(depot->port), limit, "stall", "0"});
        ASSERT_EQ(relay.first_line().rfind("ready ", 0), 0u);
        std::string depot_host = sandbox->settings["depot_host"];
        sandbox->settings["depot_host"] = "localhost:" + relay.first_line().substr(6);
        int process = sandbox->start_run(arguments());
        ASSERT_EQ(relay.next_line(), "stalled 0");
        kill(process, SIGKILL);
        EXPECT_EQ(sandbox->wait_run(process).status, 128 + SIGKILL);
        EXPECT_TRUE(e2e_tree(sandbox->start + "/wvorn64") == old_tree) << "the installation changed";

        // The killed run's working directory is named for its second; a rerun within that second
        // would meet it (that is the working directory's own refusal), so it goes first.
        for (const auto& entry : fs::directory_iterator(sandbox->start))
            if (entry.path().filename().string().rfind("qxt", 0) == 0) fs::remove_all(entry.path());
        sandbox->settings["depot_host"] = depot_host;
        e2e_result rerun = sandbox->run(arguments());
        EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
        std::map<std::string, std::string> expected = e2e_tree(depot->sample);
        expected["local.cfg"] = "kept by the user";
        EXPECT_TRUE(e2e_tree(sandbox->start + "/wvorn64") == expected) << "the rerun did not end with the package";
    }
}

// The entries of the start directory that are staging directories of the package directory.
std::vector<std::string> e2e_staging_entries(const std::string& start)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(start))
        if (entry.path().filename().string().rfind(".wvorn64.", 0) == 0) found.push_back(entry.path().string());
    return found;
}

// Killed (SIGKILL, at a chosen step) while files are staged or while they are renamed into place:
// every file of the installation is the old one or the packed one, never a torn mix, and nothing the
// package does not name appears. The rerun removes the dead run's staging directory, leaves one a
// live run holds, and ends with the packed tree, the user's own file still there.
TEST_F(e2e_transfer, a_run_killed_while_staging_or_renaming_leaves_whole_files_and_the_rerun_ends_with_the_new)
{
    std::map<std::string, std::string> packed = e2e_tree(depot->sample);
    for (const char* step : {"stage:1", "stage:4", "rename:1", "rename:3", "rename:6"}) {
        SCOPED_TRACE(step);
        sandbox = std::make_unique<e2e_sandbox>(*depot);
        std::map<std::string, std::string> old_tree = e2e_old_tree(sandbox->start);
        std::vector<std::string> killed_arguments = {std::string("OSTREL_FAULT_STEP=") + step, OSTREL_E2E_FAULT_TOOL};
        for (const std::string& argument : arguments()) killed_arguments.push_back(argument);
        e2e_result killed = sandbox->run(killed_arguments, "/usr/bin/env");
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
        std::map<std::string, std::string> seen = e2e_tree(sandbox->start + "/wvorn64");
        for (const auto& [path, content] : seen) {
            bool old_one = old_tree.count(path) != 0 && old_tree[path] == content;
            bool new_one = packed.count(path) != 0 && packed[path] == content;
            EXPECT_TRUE(old_one || new_one) << path << " is neither the old file nor the packed one";
        }
        for (const auto& [path, content] : old_tree)
            EXPECT_EQ(seen.count(path), 1u) << path << " of the old tree is gone";
        if (std::string(step).rfind("stage", 0) == 0) {
            EXPECT_TRUE(seen == old_tree) << "a file was put in place before the package was whole";
        }
        std::vector<std::string> left = e2e_staging_entries(sandbox->start);
        ASSERT_EQ(left.size(), 1u) << "the killed run's staging directory is not where it was expected";

        // A staging directory that a live run holds is not the rerun's to remove.
        std::string live = sandbox->start + "/.wvorn64.00000000-0000-4000-8000-000000000000";
        fs::create_directory(live);
        platform_directory* held = platform_open_directory(live.c_str());
        ASSERT_TRUE(platform_lock_directory(held));
        for (const auto& entry : fs::directory_iterator(sandbox->start))
            if (entry.path().filename().string().rfind("qxt", 0) == 0) fs::remove_all(entry.path());
        e2e_result rerun = sandbox->run(arguments());
        EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
        EXPECT_EQ(e2e_normalised(rerun.out, sandbox->start), quiet_lines());
        std::map<std::string, std::string> expected = packed;
        expected["local.cfg"] = "kept by the user";
        EXPECT_TRUE(e2e_tree(sandbox->start + "/wvorn64") == expected) << "the rerun did not end with the package";
        EXPECT_EQ(e2e_staging_entries(sandbox->start), std::vector<std::string>{live});
        platform_close_directory(held);
        fs::remove_all(live);
    }
}

// A disk that fills while the package arrives (a file size limit stands in for it) ends with the
// failure line, the old tree untouched and nothing of the package left in the start directory.
TEST_F(e2e_transfer, a_full_disk_ends_with_the_failure_line_and_the_old_tree)
{
    std::map<std::string, std::string> old_tree = e2e_old_tree(sandbox->start);
    // The limit signal is ignored, so a write past it fails with EFBIG as on a full disk.
    e2e_result run = sandbox->run({"-c", "trap '' XFSZ; ulimit -f 400; exec \"$0\" \"$@\"", OSTREL_INSTALL_PROGRAM,
                                   "--account", "alice", "--key", depot->key, "--engine", "mysql", "--hostname",
                                   "host-1"},
                                  "/bin/sh");
    EXPECT_EQ(run.status, 4) << run.out << run.err;
    EXPECT_NE(run.out.find("\ninstall:error:" + std::to_string(EFBIG) + ":package:write\n"), std::string::npos)
        << run.out;
    EXPECT_TRUE(e2e_tree(sandbox->start + "/wvorn64") == old_tree) << "the installation changed";
    EXPECT_EQ(sandbox->start_entries(), std::vector<std::string>{"wvorn64"});
}

}  // namespace
