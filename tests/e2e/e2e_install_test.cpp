// The main job end to end: build/ostrel-install against ostrel-depot serve over TLS on loopback,
// in a sandbox. An installation, quiet and verbose, leaves exactly the packed tree, the registry
// record, the database environment and one registration at the depot, and nothing else; an update
// goes over it; the version check asks the service only when the site wants it.
#include "tests/e2e/e2e_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Runs the installer against one depot that all tests of the suite share, while each test gets a
// sandbox of its own with its start directory, registry and settings. Since the depot's log and
// registrations grow from test to test, a test that counts them reads the count before its run and
// compares the difference. Output passes through e2e_normalised before it is compared, so that the
// working directory's changing name reads qxtN. The fixture supplies the command line, the
// expected quiet output and the tree comparison; the tests vary settings, flags or the sandbox
// between runs.
const std::vector<std::string> install_arguments = {"--account", "alice", "--key", "", "--engine", "mysql",
                                                    "--hostname", "host-1"};

class e2e_installation : public testing::Test {
  protected:
    // Static because SetUpTestSuite runs before a fixture object exists; the pointer is therefore
    // deleted by hand in TearDownTestSuite, after the last test of the suite.
    static inline e2e_depot* depot = nullptr;
    // googletest builds a new fixture object for each test, so settings changed or files left by
    // one test do not reach the next.
    std::unique_ptr<e2e_sandbox> sandbox;

    static void SetUpTestSuite() { depot = new e2e_depot({}, {"mysql"}); }
    static void TearDownTestSuite()
    {
        delete depot;
        depot = nullptr;
    }
    void SetUp() override
    {
        // A fatal failure here makes googletest skip the test body, so no test goes on to use a
        // sandbox that was not made.
        ASSERT_TRUE(depot->ready) << depot->problem;
        sandbox = std::make_unique<e2e_sandbox>(*depot);
    }
    // Extra words go after the common ones, so arguments({"--verbose"}) is the plain installation
    // with one flag added at the end.
    std::vector<std::string> arguments(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> words = install_arguments;
        // Index 3 is the empty word after "--key". It is filled in a copy at call time because the
        // key is known only once the depot has been made.
        words[3] = depot->key;
        words.insert(words.end(), extra.begin(), extra.end());
        return words;
    }
    // The quiet lines of a successful installation or update.
    std::string quiet_lines() const
    {
        // The line "preparing security : OK" occurs twice because the TLS files are set up once
        // for login and download, removed, and set up again for the registration. The unpacked
        // entries stand between the two. Tests compare the whole output with this, so an
        // additional line fails them too.
        return "check for update : OK\n"
               "check hostname : OK\n"
               "preparing security : OK\n"
               "check authorization : OK\n"
               "qxtN : OK\n" +
               depot->entry_lines +
               "preparing security : OK\n"
               "installation terminated : OK\n";
    }
    void expect_installed_tree() const
    {
        // Exact equality of the listing also shows that the package file and the working directory
        // are gone, not only that the product is there.
        EXPECT_EQ(sandbox->start_entries(), std::vector<std::string>{"wvorn64"});
        // Comparing inside EXPECT_TRUE keeps a failure to the short message; EXPECT_EQ would print
        // both trees with their contents.
        EXPECT_TRUE(e2e_tree(sandbox->start + "/wvorn64") == e2e_tree(depot->sample))
            << "the installed tree differs from the packed one";
    }
};

TEST_F(e2e_installation, quiet_installation_leaves_tree_record_environment_and_one_registration)
{
    std::size_t registered = depot->registrations().size();
    std::size_t logged = depot->log_lines().size();
    e2e_result run = sandbox->run(arguments());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(e2e_normalised(run.out, sandbox->start), quiet_lines());
    EXPECT_EQ(run.err, "");
    // The package file and every working directory are gone: only the product is left.
    expect_installed_tree();

    std::map<std::string, std::string> record = sandbox->registry_values("Installation");
    // Must come before record["Stamp"], which would insert an empty value if the name were
    // missing. The stamp differs from run to run, so it is only checked for a digit and then
    // erased, which lets the remaining values be compared as a whole map.
    ASSERT_EQ(record.count("Stamp"), 1u);
    EXPECT_NE(record["Stamp"].find_first_of("0123456789"), std::string::npos);
    record.erase("Stamp");
    const std::map<std::string, std::string> expected_record = {
        {"Product", "wvorn64"}, {"System", "win11"},     {"Database", "mysql"}, {"Account", "alice"},
        {"Hostname", "host-1"}, {"Domain", "corp.example"}, {"Nature", "install"},
    };
    EXPECT_EQ(record, expected_record);
    std::string path = sandbox->start + "/wvorn64";
    // Built at run time because GIGO holds paths below this sandbox's start directory. The
    // comparison covers the whole map, so a value too many fails as well as a wrong or absent one.
    const std::map<std::string, std::string> expected_environment = {
        {"QRDBTYPE", "MYSQL"},
        {"QRDBHOST", "localhost:3306:0"},
        {"QRDBUSER", "qrdbql"},
        {"QRDBPASS", e2e_database_password},
        {"QRDBBASE", "qrdbql"},
        {"QRDBTLS", "ON"},
        {"GIGO", "=1200,1000,4:" + path + "/fonts/standard.fmf:" + path + "/images/standard.rgb:F00"},
        {"GRAPHOFF", "1"},
        {"GRAPHON", "0"},
        {"SINGXML", "true"},
        {"XMLECHO", "0"},
    };
    EXPECT_EQ(sandbox->registry_values("Environment"), expected_environment);

    std::vector<std::string> registrations = depot->registrations();
    // Fatal, because back() on an empty list would be undefined. One more than before also rules
    // out a registration sent twice.
    ASSERT_EQ(registrations.size(), registered + 1);
    const std::string& line = registrations.back();
    for (const char* part : {"\"account\":\"alice\"", "\"product\":\"wvorn64\"", "\"nature\":\"install\"",
                             "\"system\":\"win11\"", "\"database\":\"mysql\"", "\"hostname\":\"host-1\"",
                             "\"domain\":\"corp.example\""})
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    // Login, package, its signature, registration: nothing else reached the depot.
    std::vector<std::string> lines = depot->log_lines(logged + 4);
    // Guards the indexing below: with 10 lines logged before the run, the total must be 14 and the
    // new lines are at indexes 10 to 13.
    ASSERT_EQ(lines.size(), logged + 4);
    // The depot logs the query names with their values left out, apart from the action, so neither
    // account nor key is expected here. The spaces around each text make the path and the status
    // match as whole fields.
    const char* paths[] = {" GET /yst/api.php?action=login&user=&secret= 200 ",
                           " GET /ostrel/depot/current/vorn64mysql-win11.json 200 ",
                           " GET /ostrel/depot/current/vorn64mysql-win11.json.sig 200 ",
                           " GET /yst/api.php?action=install&product=&system=&database=&account=&hostname=&domain= 200 "};
    // Line by line against the same index, so the order of the requests is checked along with
    // their number.
    for (std::size_t index = 0; index < 4; index++)
        EXPECT_NE(lines[logged + index].find(paths[index]), std::string::npos) << lines[logged + index];
}

TEST_F(e2e_installation, verbose_installation_shows_every_step)
{
    e2e_result run = sandbox->run(arguments({"--verbose"}));
    EXPECT_EQ(run.status, 0) << run.err;
    // In verbose output a step and its operand take a line each. This block and the cleaning block
    // are expected twice, around the download and around the registration.
    std::string security = "create directory\nqxtN\nchange directory\nqxtN\ncreate directory\nrest\n"
                           "create directory\nsecurity\npreparing security\nOK\n";
    // Undoes the security block from the inside out: files first, then each directory after
    // stepping out of it, since a directory has to be empty and left before it is removed.
    std::string cleaning = "delete file\nozu.log\nremove directory\nrest\nchange directory\nsecurity\n"
                           "delete file\nprivkey.pem\ndelete file\ncert.pem\ndelete file\nchain.pem\n"
                           "delete file\nfullchain.pem\ndelete file\ntls.xml\nchange directory\n..\n"
                           "remove directory\nsecurity\nchange directory\n..\nremove directory\nqxtN\n";
    // The fixed part up to the unpacking. The package is renamed out of the working directory
    // before the cleaning starts, which is why it outlives that directory, and the key is shown as
    // *** in the login request.
    std::string expected =
        "installation of ostrel\ncheck configuration\ncheck database\ncheck for update\nOK\ncheck hostname\nOK\n"
        "fetch package\n" +
        security +
        "check authorization\n"
        "Loading TLS configuration from : security\\tls.xml \n"
        "Rest Client Request : GET /yst/api.php?action=login&user=alice&secret=*** HTTP/1.1 \n"
        "Rest Client Response: HTTP/1.1 200 OK\n"
        "OK\n"
        "verification of package\n"
        "Rest Client Request : GET /ostrel/depot/current/vorn64mysql-win11.json HTTP/1.1 \n"
        "Rest Client Response: HTTP/1.1 200 OK\n"
        "Rest Client Request : GET /ostrel/depot/current/vorn64mysql-win11.json.sig HTTP/1.1 \n"
        "Rest Client Response: HTTP/1.1 200 OK\n"
        "change directory\n..\n"
        "move package qxtN\\rest/UUID.json to vorn64mysql-win11.json\n"
        "delete file\nvorn64mysql-win11.json\n"
        "rename file\nqxtN\\rest/UUID.json\nvorn64mysql-win11.json\n"
        "change directory\nqxtN\n" +
        cleaning +
        "OK\n"
        "install package\nvorn64mysql-win11.json\nchange directory\nwvorn64\n";
    std::string shown = e2e_normalised(run.out, sandbox->start);
    // substr stops at the end of the text, so output that broke off early fails this comparison
    // instead of throwing. It is fatal because the cuts below count from the end of this prefix.
    ASSERT_EQ(shown.substr(0, expected.size()), expected);
    // The unpacker's lines (with its directory steps between them), then the registration.
    std::string ending = "change directory\nSTART\ndelete file\nvorn64mysql-win11.json\nregister package\n" + security +
                         "Rest Client Request : GET /yst/api.php?action=install&product=wvorn64-install&system=win11"
                         "&database=mysql&account=alice&hostname=host-1&domain=corp.example HTTP/1.1 \n"
                         "Rest Client Response: HTTP/1.1 200 OK\n" +
                         cleaning + "installation terminated\nOK\n";
    // Without this the unsigned subtraction below could wrap. With a prefix of 10, an ending of 8
    // and 15 characters shown, 15 - 10 - 8 would become a huge number; with 20 shown, the middle
    // is 2 long.
    ASSERT_GE(shown.size(), expected.size() + ending.size());
    EXPECT_EQ(shown.substr(shown.size() - ending.size()), ending);
    std::string unpacking = shown.substr(expected.size(), shown.size() - expected.size() - ending.size());
    std::string entries;
    std::istringstream lines(unpacking);
    // Drops the directory steps mixed into the unpacking and keeps the entry lines in their order,
    // which must be the ones the quiet mode prints.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("directory: ", 0) == 0 || line.rfind("file: ", 0) == 0) entries += line + "\n";
    EXPECT_EQ(entries, depot->entry_lines);
    expect_installed_tree();
}

TEST_F(e2e_installation, update_goes_over_an_existing_installation)
{
    ASSERT_EQ(sandbox->run(arguments()).status, 0);
    // The installed product was changed and its environment removed since.
    write_file(sandbox->start + "/wvorn64/readme.txt", "changed locally");
    // One file altered and one deleted: the tree comparison after the update passes only if the
    // first was overwritten and the second put back.
    fs::remove(sandbox->start + "/wvorn64/bin/empty.cfg");
    // The first run wrote these values; unless they are removed here, the later check that the
    // update writes none would find the old ones.
    fs::remove_all(sandbox->registry + "/SOFTWARE/Ostrel/Environment");
    // Counted after the first installation, so its registration is part of the base and only the
    // update's own is expected on top.
    std::size_t registered = depot->registrations().size();

    // The earlier settings come from the registry; only the key is given again.
    e2e_result run = sandbox->run({"--update", "--key", depot->key});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(e2e_normalised(run.out, sandbox->start), quiet_lines());
    expect_installed_tree();
    EXPECT_EQ(sandbox->registry_values("Installation")["Nature"], "update");
    EXPECT_TRUE(sandbox->registry_values("Environment").empty()) << "an update writes no environment";
    std::vector<std::string> registrations = depot->registrations();
    ASSERT_EQ(registrations.size(), registered + 1);
    // Engine and hostname were not on the second command line, so finding mysql and host-1 here
    // shows that they were carried over from the first run. As one text, the fields must also
    // stand next to each other in this order.
    EXPECT_NE(registrations.back().find("\"nature\":\"update\",\"system\":\"win11\",\"database\":\"mysql\","
                                        "\"hostname\":\"host-1\",\"domain\":\"corp.example\""),
              std::string::npos)
        << registrations.back();
}

TEST_F(e2e_installation, check_asks_the_service_only_with_version_check)
{
    std::size_t logged = depot->log_lines().size();
    std::vector<std::string> check = arguments({"--check"});
    e2e_result quiet = sandbox->run(check);
    EXPECT_EQ(quiet.status, 0);
    // With --check the steps are shown one to a line even without --verbose, and the run ends
    // after the update check.
    EXPECT_EQ(e2e_normalised(quiet.out, sandbox->start),
              "verification of product version check\ncheck configuration\ncheck database\ncheck for update\nOK\n");
    // An unchanged count shows that no request was logged: without version_check the answer comes
    // from the local configuration alone.
    EXPECT_EQ(depot->log_lines().size(), logged);

    // Stays set in this sandbox for the rest of the test, so the installation at the end asks the
    // service too.
    sandbox->settings["version_check"] = "yes";
    e2e_result asked = sandbox->run(check);
    EXPECT_EQ(asked.status, 0) << asked.err;
    // The check runs with debug lines, whose handshake details vary; its steps and end do not.
    std::string shown = e2e_normalised(asked.out, sandbox->start);
    EXPECT_NE(shown.find("check for update\ncreate directory\nqxtN\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("preparing security\nOK\ncheck product version\n"), std::string::npos) << shown;
    // The slashes of the stamp are expected percent-encoded, as %2F, in the request line.
    EXPECT_NE(shown.find("GET /yst/api.php?action=check&account=alice&product=ostrel&version=1.1.3"
                         "&stamp=21%2F06%2F2025 HTTP/1.1"),
              std::string::npos)
        << shown;
    // The expected text is 25 characters long: 16 + 1 for the first line, 4 + 1 for the second and
    // 2 + 1 for OK. Removing the working directory must be the last step before the final OK.
    EXPECT_EQ(shown.substr(shown.size() - 25), "remove directory\nqxtN\nOK\n");
    std::vector<std::string> lines = depot->log_lines(logged + 1);
    ASSERT_EQ(lines.size(), logged + 1);
    EXPECT_NE(lines.back().find(" GET /yst/api.php?action=check&account=&product=&version=&stamp= 200 "), std::string::npos)
        << lines.back();
    // Two checks have run by now, and neither may leave a product or a working directory.
    EXPECT_TRUE(sandbox->start_entries().empty());

    // An installation that asks first finds its version current and goes on.
    e2e_result installed = sandbox->run(arguments());
    EXPECT_EQ(installed.status, 0) << installed.err;
    // Asking the service replaces the first quiet line with two others, for setting up security
    // and for the working directory. The substr cuts off that line's 22 characters, newline
    // included, and the rest must be unchanged.
    EXPECT_EQ(e2e_normalised(installed.out, sandbox->start),
              "preparing security : OK\nqxtN : OK\n" + quiet_lines().substr(std::string("check for update : OK\n").size()));
    expect_installed_tree();
}

// Hosts given as IP addresses are checked against the certificate's IP addresses (the depot's own
// carries 127.0.0.1), so a site may name its depot by address.
TEST_F(e2e_installation, hosts_given_as_addresses_pass_the_name_check)
{
    std::string address = "127.0.0.1:" + std::to_string(depot->port);
    // Login goes to service_host and the package comes from depot_host; both are changed so that
    // each of these connections has its certificate checked against an address.
    sandbox->settings["service_host"] = address;
    sandbox->settings["depot_host"] = address;
    e2e_result run = sandbox->run(arguments());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(e2e_normalised(run.out, sandbox->start), quiet_lines());
    expect_installed_tree();
}

// Without a database password the product is installed and registered, and the run ends at the
// environment, naming the setting.
TEST_F(e2e_installation, installation_without_database_password_stops_at_the_environment)
{
    sandbox->settings.erase("database_password");
    std::size_t registered = depot->registrations().size();
    e2e_result run = sandbox->run(arguments());
    EXPECT_EQ(run.status, 6) << run.err;
    std::string lines = quiet_lines();
    // Cuts the quiet output just before its last line, which keeps the second "preparing security
    // : OK": the registration is already done when the run fails. The failure line follows after
    // an empty line.
    EXPECT_EQ(e2e_normalised(run.out, sandbox->start),
              lines.substr(0, lines.rfind("installation terminated")) + "\ninstall:error:22:database_password:not set\n");
    expect_installed_tree();
    // The failure undoes nothing done earlier: the installation record is written and the depot
    // has its registration, while no environment value is stored, not even those that need no
    // password.
    EXPECT_EQ(sandbox->registry_values("Installation")["Nature"], "install");
    EXPECT_TRUE(sandbox->registry_values("Environment").empty());
    EXPECT_EQ(depot->registrations().size(), registered + 1);
}

}  // namespace
