// The depot's answers called directly, as the server will call them: the service actions, the
// packages behind the depot user's credentials and the tool's executables. The cases that touch
// the database run on SQLite and on a private PostgreSQL cluster.
#include "depot/depot.h"
#include "depot/depot_backend.h"
#include "depot/depot_database.h"
#include "depot/depot_secret.h"
#include "foundation/memory.h"
#include "rest/rest.h"
#include "tests/depot/depot_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <memory>

namespace {

constexpr const char* depot_password = "Depot Pass 123";

struct answered {
    int status = 0;
    std::string type;
    std::string text;
    std::string file;
    std::string authenticate;
    long long length = 0;
    unsigned delay = 0;
    std::string encoding;
    bool varies = false;
};

std::string basic(const std::string& user, const std::string& password)
{
    char* value = rest_basic_authorization(user.c_str(), password.c_str());
    std::string text = value != nullptr ? value : "";
    liberate(value);
    return text;
}

std::string encoded(const std::string& text)
{
    char area[512];
    return rest_base64_encode(area, sizeof area, text.data(), text.size()) > 0 ? area : "(not encoded)";
}

class depot_fixture : public testing::Test {
  protected:
    scratch_directory scratch;
    std::unique_ptr<postgresql_cluster> cluster;
    depot* opened = nullptr;
    std::string key;
    std::string directory;
    std::string peer = "192.0.2.7";

    void prepare(bool postgresql)
    {
        make_depot("depot");
        directory = std::filesystem::absolute("depot").string();
        if (postgresql) {
            cluster = std::make_unique<postgresql_cluster>();
            ASSERT_TRUE(cluster->running) << read_file(cluster->directory + "/initdb.log")
                                          << read_file(cluster->directory + "/server.log");
            cluster->configure("depot");
        }
        key = add_account("depot", "alice");
        ASSERT_EQ(key.size(), 64u);
        ASSERT_EQ(run_depot({"set-depot-password", "depot", "mirror"}, std::string(depot_password) + "\n").status, 0);
        write_file("depot/current/vorn64mysql-win11.json", "{\"n\":\"wvorn64\"}");
        write_file("depot/current/vorn64mysql-win11.json.sig", "signature");
        write_file("depot/current/.vorn64mysql-win11.json.staged", "half a package");
        write_file("depot/files/ostrel-win11", "program");
        write_file("depot/files/ostrel-win11.sig", "program signature");
        write_file("depot/outside.json", "not for the depot's clients");
        std::string problem;
        opened = depot_open("depot", &problem);
        ASSERT_NE(opened, nullptr) << problem;
    }

    void TearDown() override { opened = depot_close(opened); }

    answered ask(const char* path, const char* query = nullptr, const std::string& authorization = "",
                 const char* method = "GET", const char* accept_encoding = nullptr)
    {
        depot_question question{method, path, query, authorization.empty() ? nullptr : authorization.c_str(),
                                peer.c_str(), accept_encoding};
        allocation_balance balance;
        depot_answer* answer = depot_answer_question(opened, &question);
        answered result;
        if (answer == nullptr) return result;
        result.status = answer->status;
        result.type = answer->content_type != nullptr ? answer->content_type : "";
        result.text = answer->text != nullptr ? answer->text : "";
        result.file = answer->file != nullptr ? answer->file : "";
        result.authenticate = answer->authenticate != nullptr ? answer->authenticate : "";
        result.length = answer->length;
        result.delay = answer->delay;
        result.encoding = answer->encoding != nullptr ? answer->encoding : "";
        result.varies = answer->varies;
        depot_answer_release(answer);
        EXPECT_EQ(balance.held(), 0);
        return result;
    }

    std::string auth(const std::string& query)
    {
        answered result = ask("/yst/api.php", query.c_str());
        EXPECT_EQ(result.status, 200) << query;
        EXPECT_EQ(result.type, "application/json");
        std::string prefix = "{\"auth\":\"";
        if (result.text.rfind(prefix, 0) != 0 || result.text.size() < prefix.size() + 3) return "(no auth) " + result.text;
        return result.text.substr(prefix.size(), result.text.size() - prefix.size() - 3);
    }
};

class depot_engines : public depot_fixture, public testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override { prepare(std::string(GetParam()) == "postgresql"); }
};

class depot_answers : public depot_fixture {
  protected:
    void SetUp() override { prepare(false); }
};

TEST_P(depot_engines, login_answers_a_session_only_for_the_right_key)
{
    struct login_case {
        std::string query;
        bool accepted;
    };
    const login_case cases[] = {
        {"action=login&user=alice&secret=" + key, true},
        {"action=login&user=%61lice&secret=" + key, true},  // values are percent-decoded
        {"action=login&user=alice&secret=" + key.substr(0, 63) + (key.back() == '0' ? "1" : "0"), false},
        {"action=login&user=alice&secret=", false},
        {"action=login&user=alice", false},
        {"action=login&user=bob&secret=" + key, false},
        {"action=login&user=alice%27%20OR%20%271%27=%271&secret=x", false},
    };
    for (const login_case& each : cases) {
        std::string text = auth(each.query);
        if (each.accepted)
            EXPECT_EQ(text.rfind("session ", 0), 0u) << each.query << " gave " << text;
        else
            EXPECT_EQ(text.rfind("forbidden", 0), 0u) << each.query << " gave " << text;
    }
}

bool collect(void* user, const depot_registration& registration)
{
    static_cast<std::vector<depot_registration>*>(user)->push_back(registration);
    return true;
}

TEST_P(depot_engines, install_records_one_registration_with_request_text_kept_as_text)
{
    std::string hostile = "x'); DROP TABLE registrations; --";
    std::string query = "action=install&product=wvorn64-update&system=win11&database=mysql&account=alice"
                        "&hostname=x%27%29%3B%20DROP%20TABLE%20registrations%3B%20--&domain=%22quoted%22%20SELECT";
    // Known or not, the answer is the same and counts nothing; only the known account is among the
    // registrations, the unknown one is kept apart.
    EXPECT_EQ(auth(query), "registered");
    EXPECT_EQ(auth("action=install&product=wvorn64-install&system=win11&database=odbc&account=bob"
                   "&hostname=h&domain=d"),
              "registered");
    std::vector<depot_registration> found;
    ASSERT_EQ(depot_database_registrations(opened->database, "", collect, &found), depot_database_done);
    ASSERT_EQ(found.size(), 1u);
    const depot_registration& row = found[0];
    EXPECT_EQ(row.peer, "192.0.2.7");
    EXPECT_EQ(row.account, "alice");
    EXPECT_EQ(row.product, "wvorn64");
    EXPECT_EQ(row.nature, "update");
    EXPECT_EQ(row.system, "win11");
    EXPECT_EQ(row.database, "mysql");
    EXPECT_EQ(row.hostname, hostile);
    EXPECT_EQ(row.domain, "\"quoted\" SELECT");
    EXPECT_EQ(row.time.size(), 20u);
    if (std::string(GetParam()) == "sqlite") {
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(static_cast<sqlite3*>(opened->database->handle),
                                     "SELECT account, nature FROM stray_registrations", -1, &statement, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "bob");
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)), "install");
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
    }
}

TEST_P(depot_engines, packages_need_the_depot_user_and_password)
{
    struct credential_case {
        std::string authorization;
        int status;
    };
    // The good password first: once it passed, it is remembered, and the failures below (which make
    // this peer wait before its next slow check) do not lock it out.
    const credential_case cases[] = {
        {basic("mirror", depot_password), 200},
        {"", 401},
        {basic("mirror", "wrong password"), 401},
        {basic("mirrors", depot_password), 401},
        {basic("mirror", std::string(depot_password) + " "), 401},
        {"Bearer abc", 401},
        {basic("mirror", depot_password), 200},
        // The scheme's name in any case; a NUL after the password and junk is no password.
        {"basic " + basic("mirror", depot_password).substr(6), 200},
        {"Basic " + encoded(std::string("mirror:") + depot_password + std::string(1, '\0') + "junk"), 401},
    };
    for (const credential_case& each : cases) {
        answered result = ask("/ostrel/depot/current/vorn64mysql-win11.json", nullptr, each.authorization);
        EXPECT_EQ(result.status, each.status) << each.authorization;
        if (each.status == 401) {
            EXPECT_EQ(result.authenticate.rfind("Basic realm=", 0), 0u);
            EXPECT_TRUE(result.file.empty());
        }
    }
    answered package = ask("/ostrel/depot/current/vorn64mysql-win11.json", nullptr, basic("mirror", depot_password));
    // The answer names the file inside the release current pointed to, which a publish never changes.
    std::string release = std::filesystem::canonical(directory + "/current").string();
    EXPECT_NE(release, directory + "/current");
    EXPECT_EQ(package.file, release + "/vorn64mysql-win11.json");
    EXPECT_EQ(package.length, 15);
    EXPECT_EQ(package.type, "application/json");
    answered signature =
        ask("/ostrel/depot/current/vorn64mysql-win11.json.sig", nullptr, basic("mirror", depot_password));
    EXPECT_EQ(signature.file, release + "/vorn64mysql-win11.json.sig");
}

TEST_P(depot_engines, a_key_stored_as_an_older_slow_hash_still_logs_in_and_is_rehashed_fast)
{
    ASSERT_EQ(depot_database_set_account_hash(opened->database, "alice", depot_hash_secret(key, 1000)),
              depot_database_done);
    EXPECT_EQ(auth("action=login&user=alice&secret=wrong"), "forbidden: unknown account or wrong key");
    std::string stored;
    ASSERT_EQ(depot_database_account_hash(opened->database, "alice", &stored), depot_database_done);
    EXPECT_EQ(stored.rfind("pbkdf2-sha256$", 0), 0u);
    EXPECT_EQ(auth("action=login&user=alice&secret=" + key).rfind("session ", 0), 0u);
    ASSERT_EQ(depot_database_account_hash(opened->database, "alice", &stored), depot_database_done);
    EXPECT_EQ(stored, depot_hash_key(key));
    unsigned long long before = depot_slow_hash_count();
    EXPECT_EQ(auth("action=login&user=alice&secret=" + key).rfind("session ", 0), 0u);
    EXPECT_EQ(depot_slow_hash_count(), before);
}

INSTANTIATE_TEST_SUITE_P(engines, depot_engines, testing::Values("sqlite", "postgresql"));

// Keys cost no slow hash at all, known or not; the depot password costs one per user and password
// for a while, and one per guessing peer, however fast it guesses.
TEST_F(depot_answers, slow_hashes_are_spent_only_where_they_protect_a_chosen_password)
{
    unsigned long long before = depot_slow_hash_count();
    for (int round = 0; round < 50; round++) {
        EXPECT_EQ(auth("action=login&user=alice&secret=" + key).rfind("session ", 0), 0u);
        EXPECT_EQ(auth("action=login&user=nobody&secret=" + key), "forbidden: unknown account or wrong key");
    }
    EXPECT_EQ(depot_slow_hash_count(), before);

    const char* package = "/ostrel/depot/current/vorn64mysql-win11.json";
    for (int round = 0; round < 3; round++) EXPECT_EQ(ask(package, nullptr, basic("mirror", depot_password)).status, 200);
    EXPECT_EQ(depot_slow_hash_count(), before + 1);

    // A guessing peer: the first guess is checked, the next ones wait, each longer than the last.
    peer = "198.51.100.9";
    std::vector<unsigned> delays;
    for (int guess = 0; guess < 100; guess++) {
        answered refused = ask(package, nullptr, basic(guess % 2 == 0 ? "mirror" : "nobody", "guess " + std::to_string(guess)));
        EXPECT_EQ(refused.status, 401);
        delays.push_back(refused.delay);
    }
    EXPECT_LE(depot_slow_hash_count(), before + 3);
    EXPECT_GT(delays[0], 0u);
    EXPECT_GT(delays[3], delays[0]);
    EXPECT_LE(delays.back(), 10000u);
    // Meanwhile the depot user, from anywhere, and logins with keys go on as before.
    EXPECT_EQ(ask(package, nullptr, basic("mirror", depot_password)).status, 200);
    peer = "192.0.2.7";
    EXPECT_EQ(ask(package, nullptr, basic("mirror", depot_password)).status, 200);
    EXPECT_EQ(auth("action=login&user=alice&secret=" + key).rfind("session ", 0), 0u);
}

// Registrations are counted per peer; one peer over its allowance does not hold up another.
TEST_F(depot_answers, registrations_of_one_peer_are_limited)
{
    std::string query = "action=install&product=wvorn64-install&system=win11&database=mysql&account=alice"
                        "&hostname=h&domain=d";
    int stored = 0;
    int refused = 0;
    for (int round = 0; round < 100; round++) {
        answered result = ask("/yst/api.php", query.c_str());
        (result.status == 200 ? stored : refused)++;
        EXPECT_TRUE(result.status == 200 || result.status == 429) << result.status;
    }
    EXPECT_GT(refused, 50);
    std::vector<depot_registration> found;
    ASSERT_EQ(depot_database_registrations(opened->database, "", collect, &found), depot_database_done);
    EXPECT_EQ(static_cast<int>(found.size()), stored);
    peer = "203.0.113.4";
    EXPECT_EQ(auth(query), "registered");
}

// A database that may not grow stands in for a full disk: the install request is answered 503 (the
// installer reports it) and nothing was stored for it.
TEST_F(depot_answers, an_install_that_cannot_be_stored_is_answered_503)
{
    auto* handle = static_cast<sqlite3*>(opened->database->handle);
    std::string limit = "PRAGMA max_page_count = " + std::to_string(
        [handle] {
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(handle, "PRAGMA page_count", -1, &statement, nullptr);
            int pages = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : 0;
            sqlite3_finalize(statement);
            return pages;
        }());
    ASSERT_EQ(sqlite3_exec(handle, limit.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    std::string query = "action=install&product=wvorn64-install&system=win11&database=mysql&account=alice"
                        "&hostname=" + std::string(900, 'h') + "&domain=d";
    int stored = 0;
    int unavailable = 0;
    for (int round = 0; round < 60 && unavailable < 3; round++) {
        peer = "192.0.2." + std::to_string(round + 10);
        answered result = ask("/yst/api.php", query.c_str());
        EXPECT_TRUE(result.status == 200 || result.status == 503) << result.status;
        (result.status == 200 ? stored : unavailable)++;
    }
    EXPECT_EQ(unavailable, 3);
    std::vector<depot_registration> found;
    ASSERT_EQ(depot_database_registrations(opened->database, "", collect, &found), depot_database_done);
    EXPECT_EQ(static_cast<int>(found.size()), stored);
}

TEST_F(depot_answers, health_says_whether_the_database_answers)
{
    answered healthy = ask("/health");
    EXPECT_EQ(healthy.status, 200);
    EXPECT_EQ(healthy.text, "ok\n");
    // A table gone under the running depot stands in for a database that stopped answering.
    auto* handle = static_cast<sqlite3*>(opened->database->handle);
    ASSERT_EQ(sqlite3_exec(handle, "DROP TABLE depot_user", nullptr, nullptr, nullptr), SQLITE_OK);
    answered broken = ask("/health");
    EXPECT_EQ(broken.status, 503);
    EXPECT_EQ(broken.text, "database unavailable\n");
}

TEST_F(depot_answers, check_gives_the_latest_version_of_the_settings)
{
    EXPECT_EQ(auth("action=check&account=alice&product=ostrel&version=1.1.3&stamp=21/06/2025"), "1.1.3");
}

TEST_F(depot_answers, actions_other_than_the_three_are_refused)
{
    struct action_case {
        const char* query;
        int status;
    };
    const action_case cases[] = {
        {"action=clone&subject=beam&auth=x", 501}, {"action=status", 501}, {"action=unlock", 501},
        {"action=remove", 400},                    {"", 400},              {nullptr, 400},
        {"action=log%zzin", 400},                  {"action=login%00", 400}, {"action=LOGIN", 400},
    };
    for (const action_case& each : cases)
        EXPECT_EQ(ask("/yst/api.php", each.query).status, each.status) << (each.query ? each.query : "(none)");
    std::string long_value(2000, 'a');
    EXPECT_EQ(ask("/yst/api.php", ("action=login&user=" + long_value).c_str()).status, 400);
}

TEST_F(depot_answers, names_that_leave_the_directory_never_reach_a_file)
{
    std::string right = basic("mirror", depot_password);
    const char* names[] = {
        "../outside.json",      "..%2Foutside.json",  "%2E%2E%2Foutside.json", "..%5Coutside.json",
        "..\\outside.json",     "%2e%2e/outside.json", ".vorn64mysql-win11.json.staged", "",
        "vorn64mysql-win11.json%00.sig", "a/../vorn64mysql-win11.json", "nothing-here.json", "vorn64%zz.json",
    };
    for (const char* name : names) {
        std::string path = std::string("/ostrel/depot/current/") + name;
        answered result = ask(path.c_str(), nullptr, right);
        EXPECT_EQ(result.status, 404) << name;
        EXPECT_TRUE(result.file.empty()) << name;
    }
    const char* tools[] = {"/ostrel-..%2Fdepot.conf", "/ostrel-../depot.conf", "/ostrel-unknown", "/ostrel-"};
    for (const char* path : tools) EXPECT_EQ(ask(path).status, 404) << path;
}

TEST_F(depot_answers, the_tool_and_its_signature_need_no_credentials)
{
    answered program = ask("/ostrel-win11");
    EXPECT_EQ(program.status, 200);
    EXPECT_EQ(program.file, directory + "/files/ostrel-win11");
    EXPECT_EQ(program.length, 7);
    EXPECT_EQ(ask("/ostrel-win11.sig").file, directory + "/files/ostrel-win11.sig");
}

// The gzip copy beside a package goes to a client that takes gzip, under its own length; the plain
// package to any other. The signature, and a package published without a copy, are sent as they are.
TEST_F(depot_answers, a_package_with_a_gzip_copy_goes_compressed_to_clients_that_take_gzip)
{
    write_file("depot/current/vorn64mysql-win11.json.gz", "copy");
    write_file("depot/current/vorn64odbc-win11.json", "{\"n\":\"wvorn64\"}");
    std::string right = basic("mirror", depot_password);
    std::string release = std::filesystem::canonical(directory + "/current").string();
    struct coding_case {
        const char* path;
        const char* accept_encoding;
        const char* file;
        const char* encoding;
        long long length;
        bool varies;
    };
    const coding_case cases[] = {
        {"vorn64mysql-win11.json", "gzip", "vorn64mysql-win11.json.gz", "gzip", 4, true},
        {"vorn64mysql-win11.json", nullptr, "vorn64mysql-win11.json", "", 15, true},
        {"vorn64mysql-win11.json", "gzip;q=0", "vorn64mysql-win11.json", "", 15, true},
        {"vorn64mysql-win11.json.sig", "gzip", "vorn64mysql-win11.json.sig", "", 9, false},
        {"vorn64odbc-win11.json", "gzip", "vorn64odbc-win11.json", "", 15, false},
    };
    for (const coding_case& each : cases) {
        std::string path = std::string("/ostrel/depot/current/") + each.path;
        answered result = ask(path.c_str(), nullptr, right, "GET", each.accept_encoding);
        SCOPED_TRACE(path + " " + (each.accept_encoding != nullptr ? each.accept_encoding : "(none)"));
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.file, release + "/" + each.file);
        EXPECT_EQ(result.encoding, each.encoding);
        EXPECT_EQ(result.length, each.length);
        EXPECT_EQ(result.varies, each.varies);
        // The coding is of the transfer: the type stays the package's.
        if (result.encoding == "gzip") {
            EXPECT_EQ(result.type, "application/json");
        }
    }
    EXPECT_TRUE(ask("/ostrel/depot/current/vorn64mysql-win11.json", nullptr, "", "GET", "gzip").file.empty());
}

TEST(depot_codings, accept_encoding_takes_gzip_only_with_a_weight_above_zero)
{
    struct accept_case {
        const char* value;
        bool gzip;
    };
    const accept_case cases[] = {
        {nullptr, false},
        {"", false},
        {"gzip", true},
        {"GZIP", true},
        {"x-gzip", true},
        {"deflate, gzip;q=0.5, br", true},
        {"gzip ; q=1.0", true},
        {"gzip;q=0.001", true},
        {"gzip;q=0", false},
        {"gzip;q=0.000", false},
        {"gzip;Q=0.0", false},
        {"gzip;q=abc", false},
        {"gzip;q=", false},
        {"gzipx", false},
        {"identity", false},
        {"br, deflate", false},
        {"*", true},
        {"*;q=0", false},
        {"*, gzip;q=0", false},
        {"gzip;q=0, *", false},
        {"identity;q=1, *;q=0.2", true},
        {",,gzip,,", true},
    };
    for (const accept_case& each : cases)
        EXPECT_EQ(depot_accepts_gzip(each.value), each.gzip) << (each.value != nullptr ? each.value : "(none)");
}

TEST_F(depot_answers, other_methods_and_paths)
{
    EXPECT_EQ(ask("/yst/api.php", "action=check", "", "POST").status, 405);
    EXPECT_EQ(ask("/ostrel-win11", nullptr, "", "DELETE").status, 405);
    EXPECT_EQ(ask("/").status, 404);
    EXPECT_EQ(ask("/yst/api.php/more", "action=check").status, 404);
    EXPECT_EQ(ask("/ostrel/depot/current").status, 404);
}

TEST(depot_log, lines_show_query_keys_and_the_action_but_no_other_value_and_no_control_characters)
{
    struct log_case {
        const char* path;
        const char* query;
        const char* shown;
        const char* hidden;
    };
    const log_case cases[] = {
        {"/yst/api.php", "action=login&user=alice&secret=0123abcd", " GET /yst/api.php?action=login&user=&secret= 200 57",
         "0123abcd"},
        {"/yst/api.php", "action=check&SECRETKEY", "/yst/api.php?action=check&* 200", "SECRETKEY"},
        {"/yst/api.php", "action=Login%20x&user=alice", "/yst/api.php?action=&user= 200", "Login"},
        {"http://mirror:Pass123@depot.example/ostrel/depot/current/a.json", nullptr,
         " http://*@depot.example/ostrel/depot/current/a.json 200", "Pass123"},
        {"/ostrel/depot/current/a@b.json", nullptr, " /ostrel/depot/current/a@b.json 200", "*"},
    };
    for (const log_case& each : cases) {
        depot_question question{"GET", each.path, each.query, "Basic c2VjcmV0", "127.0.0.1"};
        std::string line = depot_log_line(&question, 200, 57);
        EXPECT_NE(line.find(each.shown), std::string::npos) << line;
        EXPECT_EQ(line.find(each.hidden), std::string::npos) << line;
        EXPECT_EQ(line.find("alice"), std::string::npos) << line;
        EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos) << line;
    }
    depot_question forged{"GET", "/x\n2025-01-01T00:00:00Z 10.0.0.1 GET /forged 200 0", nullptr, nullptr, "::1"};
    EXPECT_EQ(depot_log_line(&forged, 404, 0).find('\n'), std::string::npos);
}

}  // namespace
