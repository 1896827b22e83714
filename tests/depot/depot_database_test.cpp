// The database layer on SQLite: the versioned schema, WAL shared by several connections, and a
// schema newer than the program refused.
#include "depot/depot.h"
#include "depot/depot_backend.h"
#include "depot/depot_database.h"
#include "tests/depot/depot_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace {

// Checks the depot's database from two sides: through the depot's own functions, and through the
// raw SQLite helper below, which opens the file itself. Each test builds a fresh depot in a
// scratch directory, changes or fills it, then compares what the depot reports with what the file
// holds. The helper steps its statement once and returns the first column of the first row, or an
// empty string on failure, no row or NULL. It opens without the create flag, so looking at a
// missing database cannot bring one into being.
std::string single_value(const std::string& file, const char* statement)
{
    sqlite3* handle = nullptr;
    std::string value;
    if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* prepared = nullptr;
        // The text belongs to the prepared statement and is gone after the finalize below, so it
        // is copied into value first.
        if (sqlite3_prepare_v2(handle, statement, -1, &prepared, nullptr) == SQLITE_OK &&
            sqlite3_step(prepared) == SQLITE_ROW && sqlite3_column_text(prepared, 0) != nullptr)
            value = reinterpret_cast<const char*>(sqlite3_column_text(prepared, 0));
        sqlite3_finalize(prepared);
    }
    // SQLite may hand back a handle even when opening fails, so the close stands outside the
    // condition; closing a null handle does nothing.
    sqlite3_close(handle);
    return value;
}

TEST(depot_database, init_creates_a_versioned_schema_in_wal_mode)
{
    scratch_directory scratch;
    make_depot("depot");
    EXPECT_EQ(single_value("depot/depot.db", "SELECT version FROM depot_schema"), std::to_string(depot_schema_version));
    // WAL mode is recorded in the file, so this new connection reads it back without having set
    // it.
    EXPECT_EQ(single_value("depot/depot.db", "PRAGMA journal_mode"), "wal");
    std::string problem;
    depot* opened = depot_open("depot", &problem);
    ASSERT_NE(opened, nullptr) << problem;
    EXPECT_EQ(depot_database_version(opened->database), depot_schema_version);
    depot_close(opened);
}

// A depot made by the release before stray registrations gains their table when it is opened.
TEST(depot_database, an_older_schema_is_migrated_when_opened)
{
    scratch_directory scratch;
    make_depot("depot");
    // A version 1 depot is made from a current one by taking away the later table and setting the
    // number back.
    single_value("depot/depot.db", "DROP TABLE stray_registrations");
    // RETURNING makes the update yield a row, so the helper's answer proves that the row was
    // changed.
    EXPECT_EQ(single_value("depot/depot.db", "UPDATE depot_schema SET version = 1 RETURNING version"), "1");
    std::string problem;
    depot* opened = depot_open("depot", &problem);
    ASSERT_NE(opened, nullptr) << problem;
    // The 2 is written out here and after the close, so both lines have to follow when the schema
    // version rises.
    EXPECT_EQ(depot_database_version(opened->database), 2);
    depot_registration stray{"2025-05-01T00:00:00Z", "192.0.2.1", "nobody", "wvorn64", "install", "win11",
                             "mysql", "h", "d"};
    // Storing a row shows that the table itself is back, not only that the number was raised.
    EXPECT_EQ(depot_database_add_stray_registration(opened->database, stray), depot_database_done);
    depot_close(opened);
    EXPECT_EQ(single_value("depot/depot.db", "SELECT version FROM depot_schema"), "2");
    EXPECT_EQ(single_value("depot/depot.db", "SELECT account FROM stray_registrations"), "nobody");
}

TEST(depot_database, a_newer_schema_is_refused_and_a_missing_file_is_not_created)
{
    scratch_directory scratch;
    make_depot("depot");
    // 99 only has to be above depot_schema_version.
    single_value("depot/depot.db", "UPDATE depot_schema SET version = 99 RETURNING version");
    std::string problem;
    EXPECT_EQ(depot_open("depot", &problem), nullptr);
    EXPECT_NE(problem.find("newer"), std::string::npos) << problem;
    command_result listed = run_depot({"registrations", "depot"});
    EXPECT_EQ(listed.status, 1);
    EXPECT_NE(listed.err.find("schema version 99"), std::string::npos) << listed.err;

    std::filesystem::remove("depot/depot.db");
    // Opening must fail without leaving an empty database behind, which the next line checks.
    EXPECT_EQ(depot_open("depot", &problem), nullptr);
    EXPECT_FALSE(file_exists("depot/depot.db"));
}

TEST(depot_database, several_connections_write_at_once)
{
    scratch_directory scratch;
    make_depot("depot");
    constexpr int writers = 3;
    constexpr int rows = 40;
    std::vector<std::thread> threads;
    // Shared by the writers, hence atomic; a failed open counts once and ends that thread, a
    // failed write counts once for its row.
    std::atomic<int> failures{0};
    for (int writer = 0; writer < writers; writer++)
        threads.emplace_back([writer, &failures] {
            std::string problem;
            // Each thread opens the depot for itself, so the writes meet in the database file and
            // not on one shared connection.
            depot* opened = depot_open("depot", &problem);
            if (opened == nullptr) {
                failures++;
                return;
            }
            for (int row = 0; row < rows; row++) {
                depot_registration registration{"2025-01-01T00:00:00Z", "peer", "writer" + std::to_string(writer),
                                                "wvorn64", "install", "win11", "mysql", "host", "domain"};
                long long number = 0;
                if (depot_database_add_registration(opened->database, registration, &number) != depot_database_done)
                    failures++;
            }
            depot_close(opened);
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // 3 writers with 40 rows each must leave exactly 120 rows.
    EXPECT_EQ(single_value("depot/depot.db", "SELECT count(*) FROM registrations"), std::to_string(writers * rows));
}

// The 200 padding letters make rows big enough to fill pages quickly: index 7 gives a host of 206
// characters.
depot_registration sample_registration(int index)
{
    return {"2025-01-01T00:00:00Z", "192.0.2.1", "alice", "wvorn64", "install", "win11", "mysql",
            "host-" + std::to_string(index) + std::string(200, 'h'), "domain"};
}

// A database that may not grow stands in for a full disk: every write is either stored and
// counted or reported failed, never reported stored and lost.
TEST(depot_database, a_full_database_reports_each_write_that_was_not_stored)
{
    scratch_directory scratch;
    make_depot("depot");
    std::string problem;
    depot* opened = depot_open("depot", &problem);
    ASSERT_NE(opened, nullptr) << problem;
    auto* handle = static_cast<sqlite3*>(opened->database->handle);
    // SQLite keeps this limit per connection, not in the file, so it has to be set on the depot's
    // own handle.
    ASSERT_EQ(sqlite3_exec(handle, "PRAGMA max_page_count = 12", nullptr, nullptr, nullptr), SQLITE_OK);
    int stored = 0;
    int failed = 0;
    // Goes on after the first failure, up to 20 of them, so that a later write that still succeeds
    // is counted as well.
    for (int index = 0; index < 400 && failed < 20; index++) {
        long long number = 0;
        int added = depot_database_add_registration(opened->database, sample_registration(index), &number);
        (added == depot_database_done ? stored : failed)++;
    }
    EXPECT_GT(failed, 0);
    EXPECT_NE(depot_database_problem(opened->database).find("full"), std::string::npos)
        << depot_database_problem(opened->database);
    depot_close(opened);
    // Counted by a fresh connection after the close, so only rows that reached the database are
    // seen.
    EXPECT_EQ(single_value("depot/depot.db", "SELECT count(*) FROM registrations"), std::to_string(stored));
}

TEST(depot_database, the_wal_stays_small_after_thousands_of_registrations)
{
    scratch_directory scratch;
    make_depot("depot");
    std::string problem;
    depot* opened = depot_open("depot", &problem);
    ASSERT_NE(opened, nullptr) << problem;
    // Commits need not wait for the disk, which keeps 6000 of them quick.
    ASSERT_EQ(sqlite3_exec(static_cast<sqlite3*>(opened->database->handle), "PRAGMA synchronous = OFF", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    // A second connection reads now and then, as the registrations command or a second process would.
    depot* reader = depot_open("depot", &problem);
    ASSERT_NE(reader, nullptr) << problem;
    std::uintmax_t largest = 0;
    for (int index = 0; index < 6000; index++) {
        long long number = 0;
        ASSERT_EQ(depot_database_add_registration(opened->database, sample_registration(index), &number),
                  depot_database_done);
        std::string hash;
        if (index % 100 == 0) {
            // A read transaction left open here would keep SQLite from starting the WAL over, and
            // the file would grow.
            depot_database_account_hash(reader->database, "alice", &hash);
            std::error_code failure;
            // On failure file_size returns the largest possible number, so a WAL that cannot be
            // measured breaks the upper bound below.
            largest = std::max(largest, std::filesystem::file_size("depot/depot.db-wal", failure));
        }
    }
    depot_close(reader);
    depot_close(opened);
    // 6000 rows of more than 200 bytes are over 1.2 million bytes, so a main file above 1 MiB
    // (1,048,576) shows that the rows were moved out of the WAL.
    EXPECT_GT(std::filesystem::file_size("depot/depot.db"), 1024u * 1024u);
    EXPECT_LT(largest, 8u * 1024u * 1024u);
}

}  // namespace
