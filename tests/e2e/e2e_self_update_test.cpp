// The self-update end to end: with version_check on and a depot that names a newer version, the tool
// fetches the depot's signed manifest and the program it describes, writes it beside its own file
// (wherever it was started from), renames it onto that file and runs it with the saved arguments,
// "--restart" and the key on its standard input. Another system's program, a file that is no program
// and an older version are refused, and so is everything after a kill: the running tool stays.
#include "tests/e2e/e2e_support.h"
#include "tests/support/peer_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class e2e_self_update : public testing::Test {
  protected:
    static inline e2e_depot* depot = nullptr;
    std::unique_ptr<e2e_sandbox> sandbox;

    static bool publish(const std::string& file, const std::string& system, const std::string& version)
    {
        return run_depot({"publish-tool", depot->directory, file, system, "--version", version}).status == 0;
    }
    static void SetUpTestSuite()
    {
        depot = new e2e_depot({{"latest_version", "1.2.0"}}, {"mysql"});
        if (depot->ready && !publish(OSTREL_E2E_NEW_TOOL, "win11", "1.2.0")) {
            depot->ready = false;
            depot->problem = "publish-tool failed";
        }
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
        sandbox->settings["version_check"] = "yes";
    }
    void TearDown() override { EXPECT_TRUE(publish(OSTREL_E2E_NEW_TOOL, "win11", "1.2.0")); }
    // A copy of the built tool at path, as an administrator would have installed it.
    static void place_tool(const std::string& path)
    {
        fs::create_directories(fs::path(path).parent_path());
        fs::remove(path);
        fs::copy_file(OSTREL_INSTALL_PROGRAM, path);
    }
    std::vector<std::string> arguments(const std::string& key) const
    {
        return {"--account", "alice", "--key", key, "--engine", "mysql", "--hostname", "host-1"};
    }
    static std::vector<std::string> entries(const std::string& directory)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(e2e_self_update, signed_program_replaces_the_running_one_wherever_it_was_started_from)
{
    struct good_case {
        const char* name;
        std::string tool;     // where the running tool lives, below the sandbox
        std::string started;  // how it is started from the start directory
        bool key_on_input;    // "--key -" and the key on standard input, else --key KEY
        bool directory_in_the_way;
    };
    const good_case cases[] = {
        {"from the start directory", "start/ostrel-install", "./ostrel-install", false, false},
        {"from another directory", "bin/ostrel-install", "../bin/ostrel-install", false, false},
        {"key on standard input", "bin/ostrel-install", "../bin/ostrel-install", true, false},
        {"a directory named like the program", "start/ostrel-install", "./ostrel-install", false, true},
    };
    std::string new_tool = read_file(OSTREL_E2E_NEW_TOOL);
    for (const good_case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(sandbox->start);
        fs::remove_all(sandbox->scratch.path + "/bin");
        fs::create_directories(sandbox->start);
        if (c.directory_in_the_way) fs::create_directories(sandbox->start + "/ostrel-win11/inside");
        std::string tool = sandbox->scratch.path + "/" + c.tool;
        place_tool(tool);
        std::size_t logged = depot->log_lines().size();
        e2e_result run = sandbox->run(arguments(c.key_on_input ? "-" : depot->key), c.started,
                                      c.key_on_input ? depot->key + "\n" : "");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "preparing security : OK\nnew version running\n");
        EXPECT_TRUE(read_file(tool) == new_tool) << "the program was not replaced";
        struct stat status {};
        ASSERT_EQ(stat(tool.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0755u);
        // The key never reaches the restarted tool's command line; it comes on its standard input.
        EXPECT_EQ(read_file(sandbox->start + "/restarted.txt"),
                  fs::canonical(tool).string() + "\n--account\nalice\n--key\n-\n--engine\nmysql\n--hostname\nhost-1\n"
                                                 "--restart\ninput: " + depot->key + "\n");
        std::vector<std::string> started_in = {"restarted.txt"};
        if (c.directory_in_the_way) started_in.insert(started_in.end(), "ostrel-win11");
        if (c.tool.rfind("start/", 0) == 0) started_in.insert(started_in.begin(), "ostrel-install");
        std::sort(started_in.begin(), started_in.end());
        EXPECT_EQ(entries(sandbox->start), started_in);
        EXPECT_EQ(entries(fs::path(tool).parent_path().string()).size(),
                  c.tool.rfind("start/", 0) == 0 ? started_in.size() : 1u);
        EXPECT_EQ(fs::is_directory(sandbox->start + "/ostrel-win11/inside"), c.directory_in_the_way);
        std::vector<std::string> lines = depot->log_lines(logged + 4);
        ASSERT_EQ(lines.size(), logged + 4);
        EXPECT_NE(lines[logged + 1].find(" GET /ostrel-win11.manifest 200 "), std::string::npos) << lines[logged + 1];
        EXPECT_NE(lines[logged + 2].find(" GET /ostrel-win11.manifest.sig 200 64"), std::string::npos);
        EXPECT_NE(lines[logged + 3].find(" GET /ostrel-win11 200 "), std::string::npos) << lines[logged + 3];
    }
}

TEST_F(e2e_self_update, programs_that_are_refused_leave_the_running_tool_alone)
{
    std::string files = depot->directory + "/files/";
    std::string scratch = depot->scratch->path;
    struct refusal {
        const char* name;
        std::function<void()> serve;
        std::string line;
    };
    const refusal cases[] = {
        {"another system's program",
         [&] {
             ASSERT_TRUE(publish(OSTREL_E2E_NEW_TOOL, "win10", "1.2.0"));
             for (const char* suffix : {"", ".sig", ".manifest", ".manifest.sig"})
                 fs::copy_file(files + "ostrel-win10" + suffix, files + "ostrel-win11" + suffix,
                               fs::copy_options::overwrite_existing);
         },
         "install:error:500:update:another system"},
        {"the package served as the program",
         [&] { ASSERT_TRUE(publish(depot->package("mysql"), "win11", "1.2.0")); }, "install:error:500:update:not a program"},
        {"an older version", [&] { ASSERT_TRUE(publish(OSTREL_E2E_NEW_TOOL, "win11", "1.0.0")); },
         "install:error:500:update:not newer"},
        {"a program altered after signing",
         [&] {
             std::string program = read_file(OSTREL_E2E_NEW_TOOL);
             program[program.size() / 2] ^= 1;
             write_file(files + "ostrel-win11", program);
         },
         "install:error:500:update:digest"},
        // Longer than its manifest says: refused while it arrives, by the client's own bound.
        {"a program longer than its manifest",
         [&] { write_file(files + "ostrel-win11", read_file(OSTREL_E2E_NEW_TOOL) + "x"); },
         "install:error:603:update:http"},
        {"a manifest altered after signing",
         [&] {
             std::string manifest = read_file(files + "ostrel-win11.manifest");
             write_file(files + "ostrel-win11.manifest", manifest.replace(manifest.find("1.2.0"), 5, "1.3.0"));
         },
         "install:error:500:update:signature"},
    };
    std::string tool = sandbox->start + "/ostrel-install";
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(publish(OSTREL_E2E_NEW_TOOL, "win11", "1.2.0"));
        c.serve();
        place_tool(tool);
        e2e_result run = sandbox->run(arguments(depot->key), "./ostrel-install");
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_EQ(run.out, "preparing security : OK\n\n" + c.line + "\n");
        EXPECT_EQ(entries(sandbox->start), std::vector<std::string>{"ostrel-install"});
        EXPECT_TRUE(read_file(tool) == read_file(OSTREL_INSTALL_PROGRAM)) << "the running tool was touched";
        EXPECT_EQ(sandbox->registry_values("Installation").count("Nature"), 0u);
    }
}

// Killed while the program arrives: nothing of the new version is in place, the tool runs as before
// and updates itself on the next run. While it ran, the key was not on its command line.
TEST_F(e2e_self_update, a_kill_in_the_middle_leaves_the_tool_working)
{
    // The update host's third connection (manifest, signature, program) stops after 2000 bytes.
    peer_process relay("tcp_cut_relay.py", {std::to_string(depot->port), "2000", "stall", "2"});
    ASSERT_EQ(relay.first_line().rfind("ready ", 0), 0u);
    sandbox->settings["update_host"] = "localhost:" + relay.first_line().substr(6);
    std::string tool = sandbox->start + "/ostrel-install";
    place_tool(tool);
    int process = sandbox->start_run(arguments(depot->key), "./ostrel-install");
    ASSERT_GT(process, 0);
    EXPECT_EQ(relay.next_line(), "stalled 2");
    std::string command_line = read_file("/proc/" + std::to_string(process) + "/cmdline");
    EXPECT_NE(command_line.find(std::string("--key\0-\0", 8)), std::string::npos);
    EXPECT_EQ(command_line.find(depot->key), std::string::npos);
    kill(process, SIGKILL);
    e2e_result killed = sandbox->wait_run(process);
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    EXPECT_TRUE(read_file(tool) == read_file(OSTREL_INSTALL_PROGRAM)) << "the running tool was touched";
    // What the killed run leaves is its working directory; the program's directory holds the tool alone.
    for (const std::string& name : entries(sandbox->start))
        if (name != "ostrel-install") fs::remove_all(sandbox->start + "/" + name);

    sandbox->settings.erase("update_host");
    e2e_result run = sandbox->run(arguments(depot->key), "./ostrel-install");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "preparing security : OK\nnew version running\n");
    EXPECT_TRUE(read_file(tool) == read_file(OSTREL_E2E_NEW_TOOL));
}

}  // namespace
