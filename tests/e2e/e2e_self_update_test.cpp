// The self-update end to end: with version_check on and a depot that names a newer version, the tool
// fetches the signed program from the depot, puts it in its own place and runs it with the saved
// arguments and "--restart"; a program whose signature does not match is never moved or run.
#include "tests/e2e/e2e_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// The "new version": it says that it runs and records how it was started.
const std::string new_program = "#!/bin/sh\necho 'new version running'\nprintf '%s\\n' \"$0\" \"$@\" > restarted.txt\n";

class e2e_self_update : public testing::Test {
  protected:
    static inline e2e_depot* depot = nullptr;
    std::unique_ptr<e2e_sandbox> sandbox;
    std::string tool;

    static void SetUpTestSuite()
    {
        depot = new e2e_depot({{"latest_version", "1.2.0"}}, {"mysql"});
        if (!depot->ready) return;
        std::string file = depot->scratch->path + "/ostrel-new";
        write_file(file, new_program);
        command_result published = run_depot({"publish-tool", depot->directory, file, "win11"});
        if (published.status != 0) {
            depot->ready = false;
            depot->problem = "publish-tool: " + published.err;
        }
    }
    static void TearDownTestSuite()
    {
        delete depot;
        depot = nullptr;
    }
    // The tool runs from its own copy in the start directory, which the update replaces.
    void SetUp() override
    {
        ASSERT_TRUE(depot->ready) << depot->problem;
        sandbox = std::make_unique<e2e_sandbox>(*depot);
        sandbox->settings["version_check"] = "yes";
        tool = sandbox->start + "/ostrel-install";
        fs::copy_file(OSTREL_INSTALL_PROGRAM, tool);
    }
    std::vector<std::string> arguments() const
    {
        return {"--account", "alice", "--key", depot->key, "--engine", "mysql", "--hostname", "host-1"};
    }
};

TEST_F(e2e_self_update, signed_program_replaces_the_tool_and_restarts_with_the_saved_arguments)
{
    std::size_t logged = depot->log_lines().size();
    e2e_result run = sandbox->run(arguments(), "./ostrel-install");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "preparing security : OK\nnew version running\n");
    EXPECT_EQ(read_file(sandbox->start + "/restarted.txt"),
              "./ostrel-win11\n--account\nalice\n--key\n" + depot->key +
                  "\n--engine\nmysql\n--hostname\nhost-1\n--restart\n");
    EXPECT_EQ(sandbox->start_entries(), (std::vector<std::string>{"ostrel-win11", "restarted.txt"}));
    EXPECT_EQ(read_file(sandbox->start + "/ostrel-win11"), new_program);
    struct stat status {};
    ASSERT_EQ(stat((sandbox->start + "/ostrel-win11").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    std::vector<std::string> lines = depot->log_lines(logged + 3);
    ASSERT_EQ(lines.size(), logged + 3);
    EXPECT_NE(lines[logged].find(" GET /yst/api.php?action=&account=&product=&version=&stamp= 200 "), std::string::npos);
    EXPECT_NE(lines[logged + 1].find(" GET /ostrel-win11 200 "), std::string::npos) << lines[logged + 1];
    EXPECT_NE(lines[logged + 2].find(" GET /ostrel-win11.sig 200 64"), std::string::npos) << lines[logged + 2];
}

TEST_F(e2e_self_update, program_without_its_signature_is_never_moved)
{
    std::string served = depot->directory + "/files/ostrel-win11";
    write_file(served, new_program + "echo 'and something else'\n");
    std::size_t logged = depot->log_lines().size();
    e2e_result run = sandbox->run(arguments(), "./ostrel-install");
    write_file(served, new_program);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(run.out, "preparing security : OK\n\ninstall:error:500:update:signature\n");
    EXPECT_EQ(sandbox->start_entries(), std::vector<std::string>{"ostrel-install"});
    EXPECT_TRUE(read_file(tool) == read_file(OSTREL_INSTALL_PROGRAM)) << "the running tool was touched";
    EXPECT_EQ(depot->log_lines(logged + 3).size(), logged + 3);
    EXPECT_TRUE(sandbox->registry_values("Installation").count("Nature") == 0);
}

}  // namespace
