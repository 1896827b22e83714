// Tests of step reporting, the file and registry actions, the installation record and the
// database environment.
#include "foundation/installation_settings.h"
#include "foundation/memory.h"
#include "foundation/tool_settings.h"
#include "installer/installer.h"
#include "installer/package_download.h"
#include "foundation/steps.h"
#include "platform/platform.h"
#include "tests/support/test_registry.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A scratch directory, a registry without the product key, and fresh settings records.
struct installer_fixture : testing::Test {
    // Declared before registry because members are built in order of declaration, and the next one
    // is computed from scratch.path.
    scratch_directory scratch;
    std::string registry = scratch.path + "/registry";  // the Linux stand-in's root
    // Both settings records are globals shared with the code under test. Without this reset a
    // verbose flag or an engine name left by one test would change the output of the next.
    void SetUp() override
    {
        installation_settings = installation_settings_record{};
        tool_settings = tool_settings_record{};
        test_registry_reset(scratch.path);
    }
    // Overwriting installation_settings drops its pointers without freeing them. That suits the
    // string literals the tests assign, but a test that has called read_installation must call
    // release_read_values first, or the owned copies leak.
    void TearDown() override
    {
        test_registry_release();
        installation_settings = installation_settings_record{};
        tool_settings = tool_settings_record{};
    }
    std::string value(const char* key, const char* name) { return test_registry_value(key, name); }
    // Values read back from the registry are owned copies; the tool keeps them for its whole run.
    void release_read_values()
    {
        installation_settings_record& s = installation_settings;
        // These are the six fields that read_installation fills with owned copies. A field may
        // still be null here: when the read stops at Database, engine has not been set.
        for (const char** field : {&s.product, &s.system, &s.engine, &s.account, &s.hostname, &s.domain})
            *field = liberate(*field);
    }
    bool has_value(const char* key, const char* name) { return test_registry_has_value(key, name); }
};

using steps = installer_fixture;

// The first report_ok runs before a step is announced, so nothing stands before " : OK". In the
// quiet form name and result share one line; in the verbose form the name gets its own line and
// the result is a bare "OK".
TEST_F(steps, quiet_and_verbose_forms)
{
    capture_console();
    report_ok();
    announce_step("check hostname");
    report_ok();
    installation_settings.verbose = 1;
    announce_step("check hostname");
    report_ok();
    EXPECT_EQ(captured_console(), " : OK\ncheck hostname : OK\ncheck hostname\nOK\n");
}

// A path of 3000 characters is cut to the label area less one byte, which is kept for the
// terminating zero.
TEST_F(steps, long_announcement_is_cut)
{
    std::string path(3000, 'p');
    announce_step(path.c_str());
    EXPECT_EQ(std::strlen(installation_settings.step_label), step_label_area - 1);
}

// A null subject or detail prints as empty text, which leaves the two colons of "7::". The largest
// 32-bit code must print unsigned, not as -1. install_error returns the code it was given, so a
// caller can report and return in one statement.
TEST_F(steps, failure_lines)
{
    const struct {
        unsigned code;
        const char* subject;
        const char* detail;
        const char* line;
    } cases[] = {
        {33, "hostname ", "not specified", "\ninstall:error:33:hostname :not specified\n"},
        {7, nullptr, nullptr, "\ninstall:error:7::\n"},
        {4294967295u, "s", "d", "\ninstall:error:4294967295:s:d\n"},
    };
    for (const auto& c : cases) {
        capture_console();
        EXPECT_EQ(install_error(c.code, c.subject, c.detail), c.code);
        EXPECT_EQ(captured_console(), c.line);
    }
}

// The actions return 0 or -1 and leave the reason in errno. It is checked straight after the
// failing call, before another call can change it. The steps build on each other: d must exist for
// d/f, and d/f must exist for the refused removal and the refused rename.
TEST_F(steps, file_actions_fail_as_documented)
{
    EXPECT_EQ(make_directory("d", 438), 0);
    EXPECT_EQ(make_directory("d", 438), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(make_directory("missing/d", 438), -1);
    EXPECT_EQ(errno, ENOENT);
    write_file("d/f", "x");
    EXPECT_EQ(remove_directory("d"), -1);
    write_file("other", "y");
    // A plain POSIX rename would replace the target. This one refuses with EEXIST and leaves both
    // files as they were: d/f still holds "x", and other is still there to be renamed to d/g.
    EXPECT_EQ(rename_file("other", "d/f"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file("d/f"), "x");
    EXPECT_EQ(rename_file("other", "d/g"), 0);
    EXPECT_EQ(remove_file("d/f"), 0);
    EXPECT_EQ(remove_file("d/f"), -1);
    // The relative name g is found only if the working directory really changed. The step back
    // restores the scratch directory.
    EXPECT_EQ(change_directory("d"), 0);
    EXPECT_TRUE(file_exists("g"));
    EXPECT_EQ(change_directory(".."), 0);
}

// A rename announces its action and then both paths, each on a line of its own. There is no "OK"
// because the actions only announce; reporting the result is left to the caller. File a is written
// before verbose is set.
TEST_F(steps, verbose_actions_announce_each_path)
{
    write_file("a", "");
    installation_settings.verbose = 1;
    capture_console();
    rename_file("a", "b");
    make_directory("c", 438);
    EXPECT_EQ(captured_console(), "rename file\na\nb\ncreate directory\nc\n");
}

TEST_F(steps, commands_run_without_a_shell)
{
    // Blanks, quotes, backslashes before quotes and at the end, an empty argument and shell syntax: the
    // child must see exactly these words, one per argument.
    std::string echo = test_program_path("argument_echo");
    // The list begins with the program and ends with a null pointer, which is how launch_command
    // finds its end. Six arguments lie between them, hence the exit code 6 expected below.
    const char* arguments[] = {echo.c_str(),       "a file; echo injected", "say \"hi\" twice", "back\\slash\\",
                               "tail\\\\\"quote", "",                     "%PATH% $HOME `x` | & >",  nullptr};
    EXPECT_EQ(launch_command(arguments, "seen.txt"), 6);  // the child exits with its argument count
    std::string expected;
    // Starts at the second entry because the child does not print its own program name. The empty
    // argument must appear as "[]"; if it were lost in the split, that line would be missing and
    // the count would be 5.
    for (const char* const* argument = arguments + 1; *argument != nullptr; argument++)
        expected += std::string("[") + *argument + "]\n";
    EXPECT_EQ(read_file("seen.txt"), expected);
    const char* missing[] = {"no-such-program-anywhere", nullptr};
    // A program that cannot be started gives a negative result, which keeps it apart from the
    // child's exit code, with the reason in errno.
    EXPECT_LT(launch_command(missing), 0);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(steps, remove_tree_from_the_parent)
{
    std::filesystem::create_directories("work/-rf tree/inner");
    write_file("work/-rf tree/inner/file", "x");
    write_file("work/keep", "x");
    ASSERT_EQ(change_directory("work/-rf tree"), 0);
    // Called from inside the directory to be removed: remove_tree moves to the parent, deletes the
    // named tree there and hands its first argument back as the result. The name begins with a
    // dash and holds a blank, so a removal command would take it for options or for two words. The
    // sibling keep must survive.
    EXPECT_EQ(remove_tree(12, "-rf tree"), 12);
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(scratch.path) / "work");
    EXPECT_FALSE(file_exists("-rf tree"));
    EXPECT_TRUE(file_exists("keep"));
}

#ifndef _WIN32
// A colon cannot be part of a Windows name.
TEST_F(steps, current_directory_keeps_colons_in_names)
{
    // The name looks like a drive prefix, but on Linux it is an ordinary part of the path and must
    // come back whole.
    std::filesystem::create_directories("C:odd");
    ASSERT_EQ(change_directory("C:odd"), 0);
    char buffer[4096];
    ASSERT_EQ(query_current_directory(buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), scratch.path + "/C:odd");
    // A path that does not fit the buffer is refused with -1 instead of being returned cut.
    char small[8];
    EXPECT_EQ(query_current_directory(small, sizeof small), -1);
}
#else
TEST_F(steps, current_directory_without_its_drive)
{
    // Guards the comparison below, where substr(2) drops exactly the drive letter and its colon.
    ASSERT_EQ(scratch.path[1], ':');
    char buffer[4096];
    ASSERT_EQ(query_current_directory(buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), scratch.path.substr(2));
}
#endif

// The text is written with its length, 7 for "mariadb", without a terminator; the copy read back
// is terminated and belongs to the caller. A number is read back as decimal text. A missing value
// and a missing key both give null.
TEST_F(steps, registry_values_round_trip)
{
    EXPECT_EQ(registry_set_value("\\Installation", "Database", "mariadb", 7), 0);
    EXPECT_EQ(value("Installation", "Database"), "mariadb");
    char* back = registry_get_value("\\Installation", "Database");
    EXPECT_STREQ(back, "mariadb");
    back = liberate(back);

    EXPECT_EQ(registry_set_number("\\Installation", "Stamp", 1765766400u), 0);
    EXPECT_EQ(value("Installation", "Stamp"), "1765766400");
    EXPECT_EQ(registry_get_value("\\Installation", "Missing"), nullptr);
    EXPECT_EQ(registry_get_value("\\Elsewhere", "Database"), nullptr);
}

// A value of exactly registry_value_area bytes can be read back. With one byte more the write
// still succeeds, but the read returns null, so a reader never receives a shortened value.
TEST_F(steps, registry_value_size_limit)
{
    std::string fits(registry_value_area, 'v');
    std::string too_long(registry_value_area + 1, 'v');
    ASSERT_EQ(registry_set_value("\\Installation", "Fits", fits.data(), fits.size()), 0);
    ASSERT_EQ(registry_set_value("\\Installation", "Long", too_long.data(), too_long.size()), 0);
    char* back = registry_get_value("\\Installation", "Fits");
    // A std::string must not be built from a null pointer, so a failed read is turned into empty
    // text and shows up as an ordinary mismatch.
    EXPECT_EQ(back != nullptr ? std::string(back) : "", fits);
    back = liberate(back);
    EXPECT_EQ(registry_get_value("\\Installation", "Long"), nullptr);
}

#ifdef _WIN32
TEST_F(steps, registry_key_that_cannot_be_created)
{
    // Below a volatile key the system refuses the lasting keys the product writes, as it refuses a user
    // without administrator rights: the value fails with 40, the probe fails, the tool shows its help.
    ASSERT_TRUE(test_registry_make_product_key_volatile());
    EXPECT_EQ(registry_set_value("\\Installation", "Product", "p", 1), 40);
    EXPECT_EQ(record_product_identity(), 0);
    char tool[] = "ostrel-install";
    char option[] = "--unpack";
    // Built like the arguments of main: writable strings, a count of 2 and a null pointer at the
    // end.
    char* command[] = {tool, option, nullptr};
    capture_console();
    EXPECT_EQ(run_command_line(2, command), 1);
    EXPECT_NE(captured_console().find("MUST BE RUN AS AN ADMINISTRATOR"), std::string::npos);
}
#else
// On Linux a key is a directory and a value is an entry in it. Code 30 means the key could not be
// created, 78 that the key exists but the value could not be written. Each case puts the wrong
// kind of entry in the way: a file as the root, a directory as the value, a file as a parent key.
TEST_F(steps, registry_failure_codes)
{
    write_file("not-a-directory", "");
    setenv("OSTREL_REGISTRY_ROOT", (scratch.path + "/not-a-directory").c_str(), 1);
    EXPECT_EQ(registry_set_value("\\Installation", "Product", "p", 1), 30);
    EXPECT_EQ(errno, ENOTDIR);

    // Back to the usable root, so that the next failures come from the entries placed below it.
    setenv("OSTREL_REGISTRY_ROOT", registry.c_str(), 1);
    std::filesystem::create_directories(registry + "/SOFTWARE/Ostrel/Installation/Product");
    write_file(registry + "/SOFTWARE/Ostrel/Installation/Product/inside", "");
    EXPECT_EQ(registry_set_value("\\Installation", "Product", "p", 1), 78);

    write_file(registry + "/SOFTWARE/Ostrel/Blocked", "");
    EXPECT_EQ(registry_set_value("\\Blocked\\Key", "Product", "p", 1), 30);
}
#endif

using installation_record = installer_fixture;

TEST_F(installation_record, written_and_read_back)
{
    installation_settings.engine = "postgres";
    installation_settings.account = "acct";
    installation_settings.hostname = "host";
    installation_settings.domain = "example.org";
    installation_settings.key = "secret-key";
    EXPECT_EQ(record_installation("install"), 0);
    const char* expected[][2] = {{"Product", "wvorn64"}, {"Nature", "install"},  {"System", "win11"},
                                 {"Database", "postgres"}, {"Account", "acct"}, {"Hostname", "host"},
                                 {"Domain", "example.org"}};
    for (const auto& pair : expected) EXPECT_EQ(value("Installation", pair[0]), pair[1]) << pair[0];
    std::string stamp = value("Installation", "Stamp");
    EXPECT_EQ(stamp.size(), 10u);
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
    std::vector<std::string> stored = test_registry_values("Installation");
    // The seven pairs above and Stamp make eight. The count catches a value written beyond those
    // listed.
    EXPECT_EQ(stored.size(), 8u);
    for (const std::string& data : stored)
        EXPECT_EQ(data.find("secret-key"), std::string::npos) << "the API key is never stored";

    // Taken before the read, so the difference afterwards counts only the blocks that
    // read_installation leaves to its caller.
    std::uint64_t open_blocks = allocations - liberations;
    installation_settings = installation_settings_record{};
    // A value already in the record must give way to the recorded one.
    installation_settings.engine = "from the command line";
    EXPECT_EQ(read_installation(), 0);
    EXPECT_STREQ(installation_settings.engine, "postgres");
    EXPECT_STREQ(installation_settings.hostname, "host");
    EXPECT_STREQ(installation_settings.domain, "example.org");
    EXPECT_EQ(allocations - liberations, open_blocks + 6) << "six values are read as owned copies";
    release_read_values();
}

// Only the product identity is recorded, so Database, Account, Hostname and Domain are all
// missing. One line is printed, for Database, and its number is also the result: the read stops at
// the first gap.
TEST_F(installation_record, first_missing_value_is_reported)
{
    ASSERT_EQ(record_product_identity(), 1);
    capture_console();
    EXPECT_EQ(read_installation(), 78);
    EXPECT_EQ(captured_console(), "\ninstall:error:78:Database:missing\n");
    EXPECT_EQ(installation_settings.engine, nullptr);
    release_read_values();
}

#ifndef _WIN32
// A value that cannot be written is made by putting a directory in its place: Linux only.
TEST_F(installation_record, failing_value_is_numbered)
{
    // The result 5 agrees with the place of Account in the order Product, Nature, System,
    // Database, Account. Writing stops there: Database is stored, Hostname is not.
    installation_settings.engine = "mysql";
    installation_settings.account = "a";
    installation_settings.hostname = "h";
    installation_settings.domain = "d";
    std::filesystem::create_directories(registry + "/SOFTWARE/Ostrel/Installation/Account/blocked");
    write_file(registry + "/SOFTWARE/Ostrel/Installation/Account/blocked/x", "");
    EXPECT_EQ(record_installation("update"), 5);
    EXPECT_EQ(value("Installation", "Database"), "mysql");
    EXPECT_FALSE(has_value("Installation", "Hostname"));
}
#endif

using database_environment = installer_fixture;

TEST_F(database_environment, values_of_every_engine)
{
    const struct {
        const char* engine;
        const char* type;
        const char* host;
        const char* user;
    } cases[] = {
        {"mariadb", "MARIA", "localhost:3306:0", "qrdbql"},
        {"mysql", "MYSQL", "localhost:3306:0", "qrdbql"},
        {"postgres", "PGSQL", "localhost:5432:0", "postgres"},
        {"odbc", "ODBC", "localhost:1422:0", "qrdbql"},
    };
    tool_settings.database_password = "pw1234";
    // The path as the platform writes it, without a drive.
    std::string path = std::string(1, platform_path_separator) + "Users" + platform_path_separator + "me" +
                       platform_path_separator + "ostrel";
    std::string gigo = "=1200,1000,4:" + path + platform_path_separator + "fonts" + platform_path_separator +
                       "standard.fmf:" + path + platform_path_separator + "images" + platform_path_separator +
                       "standard.rgb:F00";
    std::strcpy(installation_settings.install_path, path.c_str());
    // The registry is not cleared between engines, so each pass also proves that the values of the
    // previous engine are overwritten. Only type, host and user depend on the engine.
    for (const auto& c : cases) {
        installation_settings.engine = c.engine;
        EXPECT_EQ(write_database_environment(), 0) << c.engine;
        const char* expected[][2] = {
            {"QRDBTYPE", c.type},  {"QRDBHOST", c.host},
            {"QRDBUSER", c.user},  {"QRDBPASS", "pw1234"},
            {"QRDBBASE", "qrdbql"}, {"QRDBTLS", "ON"},
            {"GIGO", gigo.c_str()},
            {"GRAPHOFF", "1"},     {"GRAPHON", "0"},
            {"SINGXML", "true"},   {"XMLECHO", "0"},
        };
        for (const auto& pair : expected) EXPECT_EQ(value("Environment", pair[0]), pair[1]) << c.engine << pair[0];
    }
}

// Engine names are matched by case, so "MariaDB" is unknown. The password and the length of GIGO
// are checked as well before the first write.
TEST_F(database_environment, nothing_written_without_what_it_needs)
{
    installation_settings.engine = "MariaDB";
    tool_settings.database_password = "pw1234";
    EXPECT_EQ(write_database_environment(), 1);
    installation_settings.engine = "mariadb";
    tool_settings.database_password.clear();
    capture_console();
    EXPECT_EQ(write_database_environment(), 1);
    EXPECT_EQ(captured_console(), "\ninstall:error:22:database_password:not set\n");
    tool_settings.database_password = "pw1234";
    // GIGO holds the path twice plus 57 fixed characters. With 484 characters that is 1025, too
    // many; with 483, set below, it is 1023 and the terminator fills the 1024th byte.
    std::memset(installation_settings.install_path, 'p', 484);
    EXPECT_EQ(write_database_environment(), 1) << "GIGO would not fit its 1024 bytes";
    // Not even the key exists after the three refusals, so a failed call leaves no partial
    // environment behind.
    EXPECT_FALSE(test_registry_has_key("Environment"));
    installation_settings.install_path[483] = 0;
    EXPECT_EQ(write_database_environment(), 0);
    EXPECT_EQ(value("Environment", "GIGO").size(), 1023u);
}

}  // namespace

// Whether the package is asked for gzip-compressed: by the setting, and under auto by whether the
// depot's host is this machine (named or by a loopback address, never looked up).
TEST(package_download, compression_is_asked_for_unless_the_depot_is_this_machine)
{
    if (package_download_compressed() == 0) GTEST_SKIP() << "built without zlib";
    // Matching is on the whole host, without user, password or port and regardless of case. All of
    // 127.x.x.x counts as this machine, but "127.0.0.1.example" and "localhost.example" are other
    // hosts that merely begin alike. "yes" and "no" decide without looking at the host.
    struct {
        const char* choice;
        const char* url;
        int asked;
    } cases[] = {
        {"auto", "https://depot.example/ostrel/depot/current/p.json", 1},
        {"auto", "https://depot.example:8443/p.json", 1},
        {"auto", "https://localhost:8443/p.json", 0},
        {"auto", "https://LocalHost/p.json", 0},
        {"auto", "https://127.0.0.1:1/p.json", 0},
        {"auto", "https://127.1.2.3/p.json", 0},
        {"auto", "https://[::1]:8443/p.json", 0},
        {"auto", "https://u:p@localhost/p.json", 0},
        {"auto", "https://127.0.0.1.example/p.json", 1},
        {"auto", "https://localhost.example/p.json", 1},
        {"auto", "https://10.0.0.1/p.json", 1},
        {"yes", "https://localhost/p.json", 1},
        {"no", "https://depot.example/p.json", 0},
    };
    // This test does not use the fixture, so it must put the global setting back itself.
    std::string kept = tool_settings.compressed_download;
    for (const auto& c : cases) {
        tool_settings.compressed_download = c.choice;
        EXPECT_EQ(package_download_compressed_for(c.url), c.asked) << c.choice << " " << c.url;
    }
    tool_settings.compressed_download = kept;
}
