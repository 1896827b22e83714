// Runs that must fail end to end, against ostrel-depot serve over TLS: each prints its one failure
// line, ends with its mode's status, sends the depot no more than it must and leaves no package file,
// working directory or installation record behind.
#include "tests/e2e/e2e_support.h"
#include "tests/support/peer_process.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

std::string scratch_missing() { return "/nonexistent/ostrel-test/missing.pem"; }

class e2e_refusals : public testing::Test {
  protected:
    static inline e2e_depot* depot = nullptr;
    std::unique_ptr<e2e_sandbox> sandbox;

    // mysql is served as published; mariadb is altered after it was signed; odbc is signed by the
    // depot's key but climbs out of its directory; postgres is not there at all.
    static void SetUpTestSuite()
    {
        depot = new e2e_depot({}, {"mysql", "mariadb"});
        if (!depot->ready) return;
        std::string altered = read_file(depot->package("mariadb"));
        std::size_t content = altered.rfind("\"d\":[\"") + 6;
        altered[content] = altered[content] == '0' ? '1' : '0';
        write_file(depot->package("mariadb"), altered);
        // The gzip copy publish made is of the package as signed: the altered one goes out as it is.
        fs::remove(depot->package("mariadb") + ".gz");
        std::string unsafe = depot->package("odbc");
        write_file(unsafe, "{\"n\":\"wvorn64\",\"i\":1,\"t\":1765766400,\"e\":\"X25519\","
                           "\"d\":[{\"n\":\"../evil.txt\",\"o\":33188,\"t\":5,\"s\":2,\"d\":[\"0011\"]}]}");
        depot->sign(unsafe);
    }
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
    std::vector<std::string> arguments(const std::string& engine, const std::string& key) const
    {
        return {"--account", "alice", "--key", key, "--engine", engine, "--hostname", "host-1"};
    }
};

TEST_F(e2e_refusals, each_failure_prints_its_line_and_leaves_nothing_behind)
{
    // Something that cut every answer from the depot after 100000 bytes.
    peer_process relay("tcp_cut_relay.py", {std::to_string(depot->port), "100000"});
    ASSERT_EQ(relay.first_line().rfind("ready ", 0), 0u);
    std::string cut_host = "localhost:" + relay.first_line().substr(6);
    std::string closed_host = "localhost:" + std::to_string(free_port());

    // Trickles the package download: past the handshake and the head, one byte every half second.
    peer_process trickle("tcp_cut_relay.py", {std::to_string(depot->port), "20000", "trickle", "0"});
    ASSERT_EQ(trickle.first_line().rfind("ready ", 0), 0u);
    std::string trickle_host = "localhost:" + trickle.first_line().substr(6);

    const std::string before = "check for update : OK\ncheck hostname : OK\n";
    const std::string logged_in = before + "preparing security : OK\ncheck authorization : OK\n";
    const std::string closed = "\ninstall:error:602:connection:" + closed_host + " unreachable (Connection refused)\n";
    const std::string missing = scratch_missing();
    struct refusal {
        const char* name;
        std::string engine;
        bool right_key;
        std::map<std::string, std::string> settings;  // an empty value removes the setting
        std::string out;
        int status;
        std::size_t requests;  // what reached the depot
        std::vector<std::string> left;
    };
    const refusal cases[] = {
        {"login refused", "mysql", false, {}, before + "preparing security : OK\n\n"
                                                       "install:error:403:authorization:forbidden: unknown account or wrong key\n",
         4, 1, {}},
        {"unknown depot file", "postgres", true, {}, logged_in + "\ninstall:error:404:package:http\n", 4, 2, {}},
        {"unreachable service", "mysql", true, {{"service_host", closed_host}},
         before + "preparing security : OK\n" + closed, 4, 0, {}},
        {"unreachable depot", "mysql", true, {{"depot_host", closed_host}}, logged_in + closed, 4, 1, {}},
        {"unreachable service of the version check", "mysql", true,
         {{"service_host", closed_host}, {"version_check", "yes"}}, "preparing security : OK\n" + closed, 3, 0, {}},
        {"service named by another name than its certificate's", "mysql", true,
         {{"service_host", "127.0.0.2:" + std::to_string(depot->port)}},
         before + "preparing security : OK\n\ninstall:error:602:certificate:127.0.0.2:" + std::to_string(depot->port) +
             " does not name 127.0.0.2\n",
         4, 0, {}},
        {"trust file missing", "mysql", true, {{"trust_file", missing}},
         before + "\ninstall:error:2:trust_file:" + missing + " cannot be read (No such file or directory)\n", 4, 0, {}},
        {"depot key missing", "mysql", true, {{"depot_public_key_file", missing}},
         before + "\ninstall:error:2:depot_public_key_file:" + missing + " cannot be read (No such file or directory)\n",
         4, 0, {}},
        {"depot that trickles", "mysql", true, {{"depot_host", trickle_host}, {"network_timeout", "2"}},
         logged_in + "\ninstall:error:603:package:http\n", 4, 2, {}},
        {"wrong depot credentials", "mysql", true, {{"depot_password", "Harbour 8 Lantern"}},
         logged_in + "\ninstall:error:401:package:http\n", 4, 2, {}},
        // Asked again from where it broke off, five times: the depot answers each with the whole
        // file, which the relay cuts again.
        {"package cut short", "mysql", true, {{"depot_host", cut_host}},
         logged_in + "\ninstall:error:603:package:http\n", 4, 7, {}},
        {"package altered after signing", "mariadb", true, {},
         logged_in + "\ninstall:error:500:package:signature\n", 4, 3, {}},
        {"package with an unsafe path", "odbc", true, {},
         logged_in + "qxtN : OK\n\ninstall:error:999:../evil.txt:unsafe path\n"
                     "\ninstall:error:999:vorn64odbc-win11.json:incorrect format\n",
         5, 3, {"vorn64odbc-win11.json"}},
        {"depot password not set", "mysql", true, {{"depot_password", ""}},
         before + "\ninstall:error:22:depot_password:not set\n", 4, 0, {}},
        {"service host not set for the version check", "mysql", true,
         {{"service_host", ""}, {"version_check", "yes"}}, "\ninstall:error:22:service_host:not set\n", 3, 0, {}},
    };
    std::map<std::string, std::string> defaults = sandbox->settings;
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(sandbox->start);
        fs::remove_all(sandbox->registry);
        fs::create_directories(sandbox->start);
        sandbox->settings = defaults;
        for (const auto& [key, value] : c.settings) {
            if (value.empty())
                sandbox->settings.erase(key);
            else
                sandbox->settings[key] = value;
        }
        std::size_t logged = depot->log_lines().size();
        e2e_result run = sandbox->run(arguments(c.engine, c.right_key ? depot->key : depot->key + "0"));
        EXPECT_EQ(e2e_normalised(run.out, sandbox->start), c.out);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(sandbox->start_entries(), c.left);
        EXPECT_EQ(depot->log_lines(logged + c.requests).size(), logged + c.requests);
        EXPECT_EQ(sandbox->registry_values("Installation").count("Nature"), 0u);
        EXPECT_FALSE(file_exists(sandbox->scratch.path + "/evil.txt"));
    }
}

// A run that finds the working directory of its second taken by another run stops there and leaves
// the other run's directory alone.
TEST_F(e2e_refusals, two_runs_in_the_same_second_collide)
{
    auto now = static_cast<unsigned>(std::time(nullptr));
    for (unsigned stamp = now - 1; stamp < now + 120; stamp++) {
        std::string other = sandbox->start + "/qxt" + std::to_string(stamp);
        fs::create_directory(other);
        write_file(other + "/busy", "another run");
    }
    std::size_t logged = depot->log_lines().size();
    e2e_result run = sandbox->run(arguments("mysql", depot->key));
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(e2e_normalised(run.out, sandbox->start),
              "check for update : OK\ncheck hostname : OK\n\ninstall:error:17:qxtN:create directory\n");
    EXPECT_EQ(sandbox->start_entries().size(), 121u);
    for (unsigned stamp = now - 1; stamp < now + 120; stamp++)
        EXPECT_EQ(read_file(sandbox->start + "/qxt" + std::to_string(stamp) + "/busy"), "another run");
    EXPECT_EQ(depot->log_lines().size(), logged);
}

}  // namespace
