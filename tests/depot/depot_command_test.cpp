// The ostrel-depot commands run as a program: what they make on disk, what they print, their exit
// statuses, and that no secret is kept or shown where it should not be.
#include "depot/depot.h"
#include "depot/depot_database.h"
#include "foundation/memory.h"
#include "json/json.h"
#include "platform/platform.h"
#include "tests/depot/depot_test_support.h"
#include "tests/support/test_support.h"
#include "tls/tls_material.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Gives the permission bits of the path, set-id and sticky bits included. A failed stat gives 0,
// so a missing file fails the comparison with its expected mode and needs no check of its own.
// stat follows links, so a linked path shows its target's mode.
unsigned mode_of(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// Runs the openssl program on the given words with its output discarded and returns what
// platform_spawn reports; the tests read 0 as a successful verification. Certificates are thus
// judged by a tool outside the depot's own TLS code.
int openssl(std::initializer_list<const char*> words)
{
    std::vector<const char*> arguments{"openssl"};
    arguments.insert(arguments.end(), words);
    // platform_spawn gets a bare pointer and no count, so the array has to end in a null pointer.
    arguments.push_back(nullptr);
    return platform_spawn(arguments.data(), "/dev/null", true);
}

// The inflated content of a gzip file, by gzip itself; "(not gzip)" when it refuses the file.
std::string gunzipped(const std::string& path)
{
    const char* arguments[] = {"gzip", "-dc", path.c_str(), nullptr};
    // The output goes to a file in the working directory and is read back from there, so the
    // caller needs a scratch directory in place.
    if (platform_spawn(arguments, "gunzipped.out", true) != 0) return "(not gzip)";
    return read_file("gunzipped.out");
}

// Splits at newlines. A final newline adds no empty line, so "a\nb\n" gives two lines and an empty
// text gives none; a blank line in the middle counts. Checks for a size of 1 therefore mean
// exactly one line of message or output.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// A package the unpacker accepts: one directory entry, no content to scramble.
const char good_package[] =
    "{\"n\":\"wvorn64\",\"i\":1,\"t\":1700000000,\"e\":\"X25519\",\"d\":[{\"n\":\"bin/\",\"o\":16877,"
    "\"t\":1700000000,\"s\":4096,\"d\":[]}]}";
// The same with a scrambling marker the unpacker refuses.
const char bad_package[] =
    "{\"n\":\"wvorn64\",\"i\":1,\"t\":1700000000,\"e\":\"X448\",\"d\":[{\"n\":\"bin/\",\"o\":16877,"
    "\"t\":1700000000,\"s\":4096,\"d\":[]}]}";

// Makes one depot with named hosts and one without, and checks file modes, certificates and
// settings from outside the command.
TEST(depot_commands, init_makes_a_private_depot_with_its_certificate_and_keys)
{
    scratch_directory scratch;
    command_result made = run_depot({"init", "depot", "--host", "depot.example", "--host", "10.1.2.3"});
    ASSERT_EQ(made.status, 0) << made.err;
    // Modes are compared whole, so a single bit for group or others fails the test.
    EXPECT_EQ(mode_of("depot"), 0700u);
    EXPECT_EQ(mode_of("depot/keys"), 0700u);
    // The settings and the database must be as private as the keys: depot.conf can hold a
    // database_password, and the database holds the accounts' hashes.
    for (const char* key : {"depot/keys/server-key.pem", "depot/keys/authority-key.pem", "depot/keys/signing-key.pem",
                            "depot/depot.conf", "depot/depot.db"})
        EXPECT_EQ(mode_of(key), 0600u) << key;
    for (const char* inner : {"depot/current", "depot/files", "depot/signing-public.pem", "depot/tls.xml"})
        EXPECT_TRUE(file_exists(inner)) << inner;
    // Each check needs both a chain up to the depot's own authority and a matching name. Host
    // names and addresses are different kinds of entry in a certificate, hence -verify_hostname
    // here and -verify_ip for 10.1.2.3.
    EXPECT_EQ(openssl({"verify", "-CAfile", "depot/tls/authority.pem", "-verify_hostname", "depot.example",
                       "depot/tls/server.pem"}),
              0);
    EXPECT_EQ(openssl({"verify", "-CAfile", "depot/tls/authority.pem", "-verify_ip", "10.1.2.3", "depot/tls/server.pem"}),
              0);
    // Hosts given on the command line replace the defaults and are not added to them, so localhost
    // must fail here although it passes for the second depot below.
    EXPECT_NE(openssl({"verify", "-CAfile", "depot/tls/authority.pem", "-verify_hostname", "localhost",
                       "depot/tls/server.pem"}),
              0);
    // Reading the file back through the depot's own loader shows that what init writes can be
    // parsed, not merely that it exists.
    depot_settings settings;
    std::string problem;
    EXPECT_TRUE(depot_settings_load("depot/depot.conf", &settings, &problem)) << problem;
    EXPECT_EQ(settings.database, "sqlite");
    EXPECT_EQ(settings.tls, "tls.xml");

    // Without hosts: localhost and 127.0.0.1.
    ASSERT_EQ(run_depot({"init", "second"}).status, 0);
    EXPECT_EQ(openssl({"verify", "-CAfile", "second/tls/authority.pem", "-verify_hostname", "localhost",
                       "second/tls/server.pem"}),
              0);
    EXPECT_EQ(openssl({"verify", "-CAfile", "second/tls/authority.pem", "-verify_ip", "127.0.0.1",
                       "second/tls/server.pem"}),
              0);
}

// A refusal must come before anything is written: the operator's file is unchanged and no
// depot.conf appears beside it.
TEST(depot_commands, init_refuses_a_directory_that_holds_something)
{
    scratch_directory scratch;
    fs::create_directory("full");
    write_file("full/mine.txt", "keep me");
    command_result refused = run_depot({"init", "full"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(lines_of(refused.err).size(), 1u) << refused.err;
    EXPECT_EQ(read_file("full/mine.txt"), "keep me");
    EXPECT_FALSE(file_exists("full/depot.conf"));
    // An existing directory is no obstacle in itself; it is the content that makes init refuse.
    fs::create_directory("empty");
    EXPECT_EQ(run_depot({"init", "empty"}).status, 0);
}

// Status 2 means the command line itself is wrong, 1 that a well-formed command could not be
// carried out. No depot is made here, so the cases that name "depot" get 2 only if the words are
// judged before the depot is opened.
TEST(depot_commands, misuse_gives_2_and_help_gives_0)
{
    scratch_directory scratch;
    // The words leave out the program name; an empty list is the program run with no command at
    // all.
    struct usage_case {
        std::vector<std::string> words;
        int status;
    };
    // The system word becomes part of a file name under depot/files, so "../x" must not pass. The
    // version is written into a JSON manifest, so a quote in it is refused, as is the empty part
    // in "1..2".
    const usage_case cases[] = {
        {{}, 2},
        {{"unknown"}, 2},
        {{"init"}, 2},
        {{"init", "a", "b"}, 2},
        {{"init", "a", "--port", "0"}, 2},
        {{"init", "a", "--bogus"}, 2},
        {{"add-account", "depot"}, 2},
        {{"add-account", "depot", "bad name"}, 2},
        {{"set-depot-password", "depot"}, 2},
        {{"registrations"}, 2},
        {{"registrations", "depot", "--since", "yesterday"}, 2},
        {{"publish", "depot"}, 2},
        {{"publish-tool", "depot", "file"}, 2},
        {{"publish-tool", "depot", "file", "../x", "--version", "1.2.0"}, 2},
        {{"publish-tool", "depot", "file", "win11"}, 2},
        {{"publish-tool", "depot", "file", "win11", "--version", "1..2"}, 2},
        {{"publish-tool", "depot", "file", "win11", "--version", "1.2\"x"}, 2},
        {{"nginx-config"}, 2},
        {{"--help"}, 0},
    };
    for (const usage_case& each : cases) {
        command_result result = run_depot(each.words);
        // The empty case has no first word, and indexing an empty vector is undefined, hence the
        // test before words[0].
        EXPECT_EQ(result.status, each.status) << (each.words.empty() ? "" : each.words[0]) << " " << result.err;
    }
    for (const char* command :
         {"init", "add-account", "set-depot-password", "registrations", "publish", "publish-tool", "nginx-config", "serve"}) {
        command_result help = run_depot({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        // rfind with position 0 can match only at the very start, which makes it a prefix test;
        // the same form is used for hashes and file names further down.
        EXPECT_EQ(help.out.rfind("usage: ostrel-depot ", 0), 0u) << command;
    }
    // The words are well formed here and it is the depot that is missing, so the status is 1 and
    // not 2.
    EXPECT_EQ(run_depot({"add-account", "nowhere", "alice"}).status, 1);
}

// The key is shown on standard output alone; neither the error output nor the database files may
// contain it.
TEST(depot_commands, add_account_prints_the_key_once_and_keeps_only_its_hash)
{
    scratch_directory scratch;
    make_depot("depot");
    command_result added = run_depot({"add-account", "depot", "alice"});
    ASSERT_EQ(added.status, 0) << added.err;
    // Takes the text up to the first newline. If there were none, substr would take everything and
    // the next check would fail for want of the newline, so the two together prove the output is
    // one line holding the key.
    std::string key = added.out.substr(0, added.out.find('\n'));
    EXPECT_EQ(added.out, key + "\n");
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(added.err.find(key), std::string::npos);
    // SQLite in write-ahead mode can leave fresh rows in the -wal file until a checkpoint, so a
    // search of depot.db alone could miss a key that was in fact stored.
    std::string stored = read_file("depot/depot.db") + read_file("depot/depot.db-wal");
    EXPECT_EQ(stored.find(key), std::string::npos);
    // Finding the hash marker shows that the searched bytes do include the account's row; without
    // it the absence of the key would prove little.
    EXPECT_NE(stored.find("sha256$"), std::string::npos);

    // A name already taken is refused with nothing on standard output, so the caller can't mistake
    // anything there for a new key.
    command_result again = run_depot({"add-account", "depot", "alice"});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.out.empty());
    EXPECT_NE(add_account("depot", "bob"), key);
}

TEST(depot_commands, set_depot_password_reads_the_first_line_and_keeps_only_hashes)
{
    scratch_directory scratch;
    make_depot("depot");
    const std::string password = "Harbour 7 Lantern";
    struct password_case {
        std::string input;
        int status;
    };
    // Refused are no input, an empty line, a leading blank and a line of 300 characters. The last
    // case is accepted with a carriage return before its newline and more text after it. It must
    // stay last and be the sole success, since the checks below read what it stored.
    const password_case cases[] = {
        {"", 1}, {"\n", 1}, {" leading blank\n", 1}, {std::string(300, 'p') + "\n", 1}, {password + "\r\nrest\n", 0},
    };
    for (const password_case& each : cases)
        EXPECT_EQ(run_depot({"set-depot-password", "depot", "mirror"}, each.input).status, each.status) << each.input;
    // Both files are searched for the same reason as with account keys: the newest rows may still
    // be in the write-ahead log.
    std::string stored = read_file("depot/depot.db") + read_file("depot/depot.db-wal");
    EXPECT_EQ(stored.find(password), std::string::npos);
    std::string problem;
    depot* opened = depot_open("depot", &problem);
    ASSERT_NE(opened, nullptr) << problem;
    std::string user, hash, web_hash;
    ASSERT_EQ(depot_database_depot_user(opened->database, &user, &hash, &web_hash), depot_database_done);
    EXPECT_EQ(user, "mirror");
    // "$y$" is the crypt prefix of yescrypt. The nginx test expects the same prefix in the
    // htpasswd file.
    EXPECT_EQ(web_hash.rfind("$y$", 0), 0u);
    depot_close(opened);
}

// Request text is stored as it came: well-formed UTF-8 is printed as it is, a byte that begins no
// well-formed sequence becomes U+FFFD and the bytes after it are kept.
TEST(depot_commands, registrations_print_utf8_as_it_is_and_a_broken_byte_as_a_replacement)
{
    scratch_directory scratch;
    make_depot("depot");
    std::string problem;
    depot* opened = depot_open("depot", &problem);
    ASSERT_NE(opened, nullptr) << problem;
    // One character of four bytes, U+1F600, which has to come through unchanged.
    const std::string smile = "\xf0\x9f\x98\x80";
    // The host name mixes good and broken bytes. C3 opens a two-byte sequence but "A" can't
    // continue it, so C3 alone is replaced and "A" stays. ED A0 80 would encode a surrogate, which
    // UTF-8 forbids, so each of its three bytes is replaced. The literal is split before "A"
    // because a hex escape would otherwise swallow it as another digit.
    depot_registration registration{"2025-05-01T00:00:00Z", "192.0.2.1", "alice", "wvorn64", "install", "win11",
                                    "mysql", "h" + smile + "o\xc3" + "A\xed\xa0\x80z", "caf\xc3\xa9\x01"};
    long long number = 0;
    // The row is put straight into the database, so the bytes reach the listing without passing
    // through any request parsing.
    ASSERT_EQ(depot_database_add_registration(opened->database, registration, &number), depot_database_done);
    depot_close(opened);
    command_result listed = run_depot({"registrations", "depot"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::string replacement = "\xef\xbf\xbd";
    EXPECT_NE(listed.out.find("\"hostname\":\"h" + smile + "o" + replacement + "A" + replacement + replacement +
                              replacement + "z\""),
              std::string::npos)
        << listed.out;
    // The two bytes of the accented letter stay as they are, while the control byte 01 is printed
    // as a six-character escape, since JSON allows no raw control characters in a string.
    EXPECT_NE(listed.out.find("\"domain\":\"caf\xc3\xa9\\u0001\""), std::string::npos) << listed.out;
}

TEST(depot_commands, registrations_print_json_lines_oldest_first_from_a_day_on)
{
    scratch_directory scratch;
    make_depot("depot");
    {
        std::string problem;
        depot* opened = depot_open("depot", &problem);
        ASSERT_NE(opened, nullptr) << problem;
        // The later row is inserted first, so a listing in insertion order would fail. The other
        // row carries quotes, a backslash, a newline and SQL text, which must be stored as plain
        // data and printed as valid JSON.
        const depot_registration rows[] = {
            {"2025-03-02T10:00:00Z", "10.0.0.2", "bob", "wvorn64", "update", "win11", "odbc", "h2", "d2"},
            {"2025-03-01T09:00:00Z", "10.0.0.1", "alice", "wvorn64", "install", "win11", "mysql",
             "say \"hi\"\\\n", "x'); DROP TABLE registrations; --"},
        };
        long long number = 0;
        for (const depot_registration& row : rows)
            ASSERT_EQ(depot_database_add_registration(opened->database, row, &number), depot_database_done);
        depot_close(opened);
    }
    command_result listed = run_depot({"registrations", "depot"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> lines = lines_of(listed.out);
    // Two lines for two rows also shows that the newline inside the host name was escaped; printed
    // raw it would have made a third.
    ASSERT_EQ(lines.size(), 2u) << listed.out;
    fs::create_directory("rest");  // the JSON reader keeps texts in a file there
    json_node* first = json_load_text(lines[0].c_str());
    ASSERT_NE(first, nullptr) << lines[0];
    EXPECT_STREQ(json_find_value(first, "account"), "alice");
    EXPECT_STREQ(json_find_value(first, "hostname"), "say \"hi\"\\\n");
    EXPECT_STREQ(json_find_value(first, "domain"), "x'); DROP TABLE registrations; --");
    for (const char* member : {"time", "peer", "product", "nature", "system", "database"})
        EXPECT_NE(json_find_value(first, member), nullptr) << member;
    json_free(first);

    // The day given is included: the row of 2025-03-02 at 10:00 is listed and the one of
    // 2025-03-01 is not.
    command_result later = run_depot({"registrations", "depot", "--since", "2025-03-02"});
    ASSERT_EQ(lines_of(later.out).size(), 1u) << later.out;
    EXPECT_NE(later.out.find("\"bob\""), std::string::npos);
    EXPECT_TRUE(run_depot({"registrations", "depot", "--since", "2025-04-01"}).out.empty());
}

// Covers a package accepted, one refused for its content, one refused for its file name and one
// that does not exist.
TEST(depot_commands, publish_checks_the_package_then_moves_and_signs_it)
{
    scratch_directory scratch;
    make_depot("depot");
    write_file("vorn64mysql-win11.json", good_package);
    command_result published = run_depot({"publish", "depot", "vorn64mysql-win11.json"});
    ASSERT_EQ(published.status, 0) << published.err;
    EXPECT_EQ(published.out, "published current/vorn64mysql-win11.json\n");
    // publish moves the package, so the source is gone after success; publish-tool, by contrast,
    // leaves its source in place.
    EXPECT_FALSE(file_exists("vorn64mysql-win11.json"));
    EXPECT_EQ(read_file("depot/current/vorn64mysql-win11.json"), good_package);
    EXPECT_EQ(tls_verify_file("depot/signing-public.pem", "depot/current/vorn64mysql-win11.json",
                              "depot/current/vorn64mysql-win11.json.sig"),
              0);

    // A refused package stays where it was and leaves nothing behind in the depot.
    write_file("vorn64odbc-win11.json", bad_package);
    command_result refused = run_depot({"publish", "depot", "vorn64odbc-win11.json"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(lines_of(refused.err).size(), 1u) << refused.err;
    EXPECT_TRUE(refused.out.empty()) << refused.out;
    EXPECT_EQ(read_file("vorn64odbc-win11.json"), bad_package);
    // Gathers the names in both directories. The three expected all come from the first publish,
    // so any trace of the refused package, even a temporary file in rest, makes the lists differ.
    std::vector<std::string> left;
    for (const char* inner : {"depot/current", "depot/rest"})
        for (const auto& entry : fs::directory_iterator(inner)) left.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"vorn64mysql-win11.json", "vorn64mysql-win11.json.gz",
                                              "vorn64mysql-win11.json.sig"}))
        << left.size();

    write_file("notes.txt", good_package);
    // The content is a good package, so it is the name that is refused, as misuse with status 2. A
    // well-named file that is missing gives 1.
    EXPECT_EQ(run_depot({"publish", "depot", "notes.txt"}).status, 2);
    EXPECT_EQ(run_depot({"publish", "depot", "missing.json"}).status, 1);
}


// A publish that dies at any step leaves the previous release served, the operator's file where
// it was, and leftovers that gc removes; publishing again then succeeds.
TEST(depot_commands, a_publish_killed_at_each_step_leaves_a_served_pair_and_the_source)
{
    // Swaps "bin/" for "lib/", both four characters, which gives a second valid package that
    // differs from the first in one name. Different contents let the checks tell which release is
    // served.
    std::string second_package = std::string(good_package).replace(std::string(good_package).find("bin/"), 4, "lib/");
    // Each step gets a new scratch directory and depot, so the leftovers of one crash can't
    // influence the next.
    for (int step = 1; step <= 6; step++) {
        scratch_directory scratch;
        make_depot("depot");
        write_file("vorn64mysql-win11.json", good_package);
        ASSERT_EQ(run_depot({"publish", "depot", "vorn64mysql-win11.json"}).status, 0);
        write_file("vorn64mysql-win11.json", second_package);
        // The variable is set for the one run that must die and removed straight after, so the gc
        // and the publish that follow run to their end.
        setenv("OSTREL_DEPOT_PUBLISH_CRASH", std::to_string(step).c_str(), 1);
        command_result crashed = run_depot({"publish", "depot", "vorn64mysql-win11.json"});
        unsetenv("OSTREL_DEPOT_PUBLISH_CRASH");
        EXPECT_NE(crashed.status, 0) << step;
        EXPECT_EQ(read_file("vorn64mysql-win11.json"), second_package) << step;
        // Steps 1 to 5 still serve the first package. At step 6 the second is already served, yet
        // its source file is still there, so the source goes only after the new release is in
        // place.
        EXPECT_EQ(read_file("depot/current/vorn64mysql-win11.json"), step < 6 ? good_package : second_package) << step;
        // Whichever package is served, its signature and its gzip copy must belong to it; a
        // mixture of two releases would fail here or in the next check.
        EXPECT_EQ(tls_verify_file("depot/signing-public.pem", "depot/current/vorn64mysql-win11.json",
                                  "depot/current/vorn64mysql-win11.json.sig"),
                  0)
            << step;
        EXPECT_EQ(gunzipped("depot/current/vorn64mysql-win11.json.gz"), read_file("depot/current/vorn64mysql-win11.json"))
            << step;
        command_result collected = run_depot({"gc", "depot"});
        EXPECT_EQ(collected.status, 0) << collected.err;
        // After gc no entry starting with ".current-" may remain in the depot, nor any starting
        // with a dot among the releases.
        for (const auto& entry : fs::directory_iterator("depot"))
            EXPECT_NE(entry.path().filename().string().rfind(".current-", 0), 0u) << step;
        std::size_t releases = 0;
        for (const auto& entry : fs::directory_iterator("depot/releases")) {
            EXPECT_NE(entry.path().filename().string()[0], '.') << step << entry.path();
            releases++;
        }
        // At step 6 the second package already has its release in place, so one more may be kept
        // than after a crash at an earlier step.
        EXPECT_LE(releases, step < 6 ? 2u : 3u) << step;
        // The retry must also work after step 6, where the package being published is the one
        // already served.
        ASSERT_EQ(run_depot({"publish", "depot", "vorn64mysql-win11.json"}).status, 0) << step;
        EXPECT_FALSE(file_exists("vorn64mysql-win11.json"));
        EXPECT_EQ(read_file("depot/current/vorn64mysql-win11.json"), second_package) << step;
    }
}

// Each publish writes the gzip copy of the package it publishes; the next release starts from links
// to this one's files, so a stale copy would go on inflating to the old package.
TEST(depot_commands, publish_keeps_a_gzip_copy_in_step_with_its_package)
{
    scratch_directory scratch;
    make_depot("depot");
    std::string second_package = std::string(good_package).replace(std::string(good_package).find("bin/"), 4, "lib/");
    // Both packages go into the same depot under the same name, so the second publish meets the
    // first one's gzip copy.
    for (const std::string& package : {std::string(good_package), second_package}) {
        write_file("vorn64mysql-win11.json", package);
        ASSERT_EQ(run_depot({"publish", "depot", "vorn64mysql-win11.json"}).status, 0);
        EXPECT_EQ(gunzipped("depot/current/vorn64mysql-win11.json.gz"), package);
        EXPECT_EQ(mode_of("depot/current/vorn64mysql-win11.json.gz"), 0644u);
    }
    // The copies of the releases kept stay with them (publish ran gc).
    std::size_t copies = 0;
    // A release without a copy adds nothing to the count. The total of 2 means the copy from the
    // first publish survived the second.
    for (const auto& release : fs::directory_iterator("depot/releases"))
        copies += fs::exists(release.path() / "vorn64mysql-win11.json.gz") ? 1 : 0;
    EXPECT_EQ(copies, 2u);
}

TEST(depot_commands, publish_names_a_missing_file_and_warns_of_names_no_installer_asks_for)
{
    scratch_directory scratch;
    make_depot("depot");
    command_result missing = run_depot({"publish", "depot", "vorn64mysql-win11.json"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "ostrel-depot: publish: vorn64mysql-win11.json: no such file\n");
    write_file("mysql-win11.json", good_package);
    // A name outside the expected pattern is published all the same with status 0; the warning
    // shows the pattern. The well-formed name further down must print no message at all.
    command_result odd = run_depot({"publish", "depot", "mysql-win11.json"});
    EXPECT_EQ(odd.status, 0) << odd.err;
    EXPECT_NE(odd.err.find("vorn64<engine>-<system>.json"), std::string::npos) << odd.err;
    write_file("vorn64odbc-win11.json", good_package);
    EXPECT_TRUE(run_depot({"publish", "depot", "vorn64odbc-win11.json"}).err.empty());
}

TEST(depot_commands, publish_tool_stores_a_signed_copy_and_its_signed_manifest)
{
    scratch_directory scratch;
    make_depot("depot");
    // The content is 19 bytes, 10 for the first line and 9 for the second, newlines included. The
    // manifest below states that size, so changing this text means changing the number there.
    write_file("ostrel-build", "#!/bin/sh\necho new\n");
    command_result published = run_depot({"publish-tool", "depot", "ostrel-build", "win11", "--version", "1.2.10"});
    ASSERT_EQ(published.status, 0) << published.err;
    EXPECT_EQ(read_file("depot/files/ostrel-win11"), read_file("ostrel-build"));
    EXPECT_TRUE(file_exists("ostrel-build"));
    EXPECT_EQ(mode_of("depot/files/ostrel-win11"), 0755u);
    EXPECT_EQ(tls_verify_file("depot/signing-public.pem", "depot/files/ostrel-win11", "depot/files/ostrel-win11.sig"), 0);
    char* digest = tls_file_sha512("ostrel-build");
    ASSERT_NE(digest, nullptr);
    // The manifest is compared as a whole, so the order of its members, the absence of spaces and
    // the final newline are all fixed by this check.
    EXPECT_EQ(read_file("depot/files/ostrel-win11.manifest"),
              "{\"name\":\"ostrel-win11\",\"system\":\"win11\",\"version\":\"1.2.10\",\"size\":19,\"sha512\":\"" +
                  std::string(digest) + "\"}\n");
    // The digest was allocated by tls_file_sha512 and is released here, once its text has been
    // copied into the expected manifest.
    liberate(digest);
    EXPECT_EQ(tls_verify_file("depot/signing-public.pem", "depot/files/ostrel-win11.manifest",
                              "depot/files/ostrel-win11.manifest.sig"),
              0);
    write_file("ostrel-build", "tampered");
    ASSERT_EQ(run_depot({"publish-tool", "depot", "ostrel-build", "win10", "--version", "1.3"}).status, 0);
    // Checks the first tool against the signature of the second. Both were signed with the same
    // key, so the mismatch shows that a signature is bound to the content. If publishing for win10
    // had overwritten the win11 file, this would verify instead.
    EXPECT_EQ(tls_verify_file("depot/signing-public.pem", "depot/files/ostrel-win11", "depot/files/ostrel-win10.sig"),
              tls_signature_mismatch);
}

// The order matters: each refusal is provoked and its cause then removed, first the missing depot
// user, then the tls setting, until the command succeeds. The file it writes is the one
// set-depot-password must later update.
TEST(depot_commands, nginx_config_needs_the_depot_user_and_writes_its_htpasswd)
{
    scratch_directory scratch;
    make_depot("depot");
    EXPECT_EQ(run_depot({"nginx-config", "depot", "--user", "www-data"}).status, 1);
    command_result set = run_depot({"set-depot-password", "depot", "mirror"}, "Harbour 7 Lantern\n");
    ASSERT_EQ(set.status, 0);
    EXPECT_EQ(set.err, "ostrel-depot: depot user mirror set\n");
    // serve with TLS behind nginx would answer 502: refused, saying what to change.
    command_result mismatch = run_depot({"nginx-config", "depot", "--user", "www-data"});
    EXPECT_EQ(mismatch.status, 1);
    EXPECT_NE(mismatch.err.find("tls ="), std::string::npos) << mismatch.err;
    set_depot_setting("depot", "tls", "");
    // The demand for --user can be seen only when the tests run as root, so the check is skipped
    // for other users.
    if (std::string(platform_user_name()) == "root") {
        command_result as_root = run_depot({"nginx-config", "depot"});
        EXPECT_EQ(as_root.status, 2);
        EXPECT_NE(as_root.err.find("--user"), std::string::npos) << as_root.err;
    }
    command_result config = run_depot({"nginx-config", "depot", "--listen", "127.0.0.1:8443", "--user", "www-data"});
    ASSERT_EQ(config.status, 0) << config.err;
    EXPECT_NE(config.out.find("user www-data;"), std::string::npos);
    EXPECT_NE(config.out.find("server 127.0.0.1:8443 "), std::string::npos);
    // In nginx $request is the whole request line, query string included, while $uri is the path
    // alone. Registration queries carry account and host names, which must stay out of the log.
    EXPECT_EQ(config.out.find("$request "), std::string::npos) << "the access log holds no query";
    EXPECT_NE(config.out.find("$uri"), std::string::npos);
    // nginx resolves relative paths against directories of its own, so the configuration has to
    // name the depot's files by absolute path.
    std::string directory = fs::absolute("depot").string();
    for (const std::string& expected : std::vector<std::string>{"listen 127.0.0.1:8443 ssl;", "auth_basic_user_file " + directory + "/nginx/htpasswd;",
                                 "alias " + directory + "/current/;", "location = /yst/api.php",
                                 "ssl_certificate_key " + directory + "/keys/server-key.pem;"})
        EXPECT_NE(config.out.find(expected), std::string::npos) << expected;
    std::string htpasswd = read_file("depot/nginx/htpasswd");
    EXPECT_EQ(htpasswd.rfind("mirror:$y$", 0), 0u) << htpasswd;
    EXPECT_EQ(htpasswd.find("Harbour"), std::string::npos);

    // A new password or user reaches nginx's file too, and the command says what it replaced.
    command_result replaced = run_depot({"set-depot-password", "depot", "mirrors"}, "Other Password 8\n");
    ASSERT_EQ(replaced.status, 0);
    EXPECT_NE(replaced.err.find("depot user mirrors set, replacing the depot user mirror"), std::string::npos)
        << replaced.err;
    EXPECT_NE(replaced.err.find("nginx/htpasswd rewritten"), std::string::npos) << replaced.err;
    EXPECT_EQ(read_file("depot/nginx/htpasswd").rfind("mirrors:$y$", 0), 0u);
    // The same user with a new password gets a different message from a change of user, since no
    // other name is being replaced.
    command_result again = run_depot({"set-depot-password", "depot", "mirrors"}, "Third Password 9\n");
    EXPECT_NE(again.err.find("depot user mirrors: password replaced"), std::string::npos) << again.err;
    EXPECT_NE(read_file("depot/nginx/htpasswd"), htpasswd);
}

// Runs the same commands against a PostgreSQL server of the test's own, and checks that no SQLite
// file appears beside it.
TEST(depot_commands, postgresql_holds_the_data_when_the_settings_name_it)
{
    scratch_directory scratch;
    // Declared after the scratch directory, so it is destroyed before it.
    postgresql_cluster cluster;
    ASSERT_TRUE(cluster.running) << read_file(cluster.directory + "/initdb.log");
    // libpq takes the password from the environment when neither URL nor settings give one.
    setenv("PGPASSWORD", cluster.password.c_str(), 1);
    command_result made = run_depot({"init", "depot", "--database", cluster.url()});
    unsetenv("PGPASSWORD");
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_FALSE(file_exists("depot/depot.db"));
    set_depot_setting("depot", "hash_iterations", "1000");
    // PGPASSWORD is gone by now, so the commands from here on need the password from the settings.
    set_depot_setting("depot", "database_password", cluster.password);
    std::string key = add_account("depot", "alice");
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(run_depot({"add-account", "depot", "alice"}).status, 1);
    std::string problem;
    depot* opened = depot_open("depot", &problem);
    ASSERT_NE(opened, nullptr) << problem;
    depot_question question{"GET", "/yst/api.php",
                            "action=install&product=wvorn64-install&system=win11&database=postgres&account=alice"
                            "&hostname=h&domain=d",
                            nullptr, "127.0.0.1"};
    // The registration is made inside the test process and listed afterwards by a separate run of
    // the command, so the row must really have reached the server.
    depot_answer* answer = depot_answer_question(opened, &question);
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer->text, "{\"auth\":\"registered\"}\n");
    depot_answer_release(answer);
    depot_close(opened);
    command_result listed = run_depot({"registrations", "depot"});
    EXPECT_EQ(lines_of(listed.out).size(), 1u) << listed.out << listed.err;

    // With a wrong password the command must fail with status 1, and its message must not repeat
    // the password from the settings.
    set_depot_setting("depot", "database_password", "wrong");
    command_result refused = run_depot({"registrations", "depot"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.find("wrong"), std::string::npos) << refused.err;
}

}  // namespace
