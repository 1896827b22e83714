// The package as our depot sends it to the tool: the gzip copy publish made, inflated on the way and
// checked against the signature of the package itself, and resumed from the copy's last byte when the
// depot is restarted half-way through the download.
#include "platform/platform.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/peer_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

class e2e_compressed : public testing::Test {
  protected:
    static inline e2e_depot* depot = nullptr;
    std::unique_ptr<e2e_sandbox> sandbox;

    static void SetUpTestSuite() { depot = new e2e_depot({}, {"mysql"}); }
    static void TearDownTestSuite()
    {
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
};

// "STATUS BYTES" of each answer to the package (not its signature) in a serve log.
std::vector<std::string> package_answers(const std::string& log)
{
    std::vector<std::string> answers;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::size_t name = line.find("/vorn64mysql-win11.json ");
        if (name == std::string::npos) continue;
        std::istringstream fields(line.substr(name + 24));
        std::string status;
        std::string bytes;
        fields >> status >> bytes;
        answers.push_back(status + " " + bytes);
    }
    return answers;
}

TEST_F(e2e_compressed, the_tool_installs_the_gzip_copy_that_publish_made)
{
    std::string copy = depot->package("mysql") + ".gz";
    ASSERT_TRUE(fs::exists(copy)) << "publish made no gzip copy";
    std::uintmax_t compressed = fs::file_size(copy);
    EXPECT_LT(compressed, fs::file_size(depot->package("mysql")) * 3 / 5);
    std::size_t before = depot->log_lines().size();
    e2e_result run = sandbox->run(arguments());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(e2e_normalised(run.out, sandbox->start), quiet_lines());
    expect_installed_tree();
    std::vector<std::string> lines = depot->log_lines(before + 4);
    std::string since;
    for (std::size_t index = before; index < lines.size(); index++) since += lines[index] + "\n";
    EXPECT_EQ(package_answers(since), std::vector<std::string>{"200 " + std::to_string(compressed)}) << since;
}

// Left to itself (compressed_download = auto), the tool does not ask a depot on this machine for the
// copy: inflating would cost more time than the transfer it saves.
TEST_F(e2e_compressed, a_depot_on_this_machine_sends_the_package_itself_unless_told)
{
    sandbox->settings.erase("compressed_download");
    std::size_t before = depot->log_lines().size();
    e2e_result run = sandbox->run(arguments());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    expect_installed_tree();
    std::vector<std::string> lines = depot->log_lines(before + 4);
    std::string since;
    for (std::size_t index = before; index < lines.size(); index++) since += lines[index] + "\n";
    std::string whole = std::to_string(fs::file_size(depot->package("mysql")));
    EXPECT_EQ(package_answers(since), std::vector<std::string>{"200 " + whole}) << since;
}

// The download's connection is held half-way while the depot is killed and started again on the same
// port; once cut, the tool asks the new process for the rest of the same copy (Range, If-Range with
// the copy's ETag) and installs the packed tree.
TEST_F(e2e_compressed, a_depot_restarted_mid_download_is_resumed)
{
    std::string release = sandbox->scratch.path + "/release";
    peer_process relay("tcp_cut_relay.py", {std::to_string(depot->port), "400000", "hold", "0", release});
    ASSERT_EQ(relay.first_line().rfind("ready ", 0), 0u);
    sandbox->settings["depot_host"] = "localhost:" + relay.first_line().substr(6);
    int process = sandbox->start_run(arguments());
    ASSERT_EQ(relay.next_line(), "stalled 0");

    EXPECT_EQ(depot->server->stop(SIGKILL), 128 + SIGKILL);
    std::string log = sandbox->scratch.path + "/restarted.log";
    depot->server = std::make_unique<depot_process>(depot->directory, log, depot->port);
    ASSERT_TRUE(depot->server->wait_until_serving()) << depot->server->errors();
    write_file(release, "");

    e2e_result run = sandbox->wait_run(process);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(e2e_normalised(run.out, sandbox->start), quiet_lines());
    expect_installed_tree();
    // The new process answered the resumption with the rest of the copy, not the whole package again.
    // (Its line is written once the answer is sent, which may be just after the tool ended.)
    std::vector<std::string> answers;
    for (int wait = 0; wait < 1500 && answers.empty(); wait++) {
        answers = package_answers(read_file(log));
        if (answers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(answers.size(), 1u) << read_file(log);
    ASSERT_EQ(answers[0].rfind("206 ", 0), 0u) << answers[0];
    long long sent = std::stoll(answers[0].substr(4));
    long long compressed = static_cast<long long>(fs::file_size(depot->package("mysql") + ".gz"));
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, compressed - 300000) << "more than the rest of the copy was sent";
}

}  // namespace
