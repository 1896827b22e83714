// The SQLite engine: one file beside the depot in WAL mode, so that several serve processes and the
// admin commands read and write it at once; a writer that finds it busy waits instead of failing.
#include "depot/depot_backend.h"

#include <sqlite3.h>

#include <string>

namespace {

constexpr int depot_sqlite_busy_milliseconds = 10000;
// The WAL is folded back into the database every this many pages (about 4 MB) and cut back to
// this size afterwards, so it stays a few megabytes whatever number of registrations arrives.
constexpr int depot_sqlite_checkpoint_pages = 1000;
constexpr long long depot_sqlite_wal_limit = 4LL * 1024 * 1024;

const char* const depot_sqlite_statements[depot_statement_count] = {
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'depot_schema'",
    "SELECT version FROM depot_schema",
    "UPDATE depot_schema SET version = $1",
    "INSERT INTO accounts (name, key_hash, created) VALUES ($1, $2, $3) ON CONFLICT (name) DO NOTHING",
    "SELECT key_hash FROM accounts WHERE name = $1",
    "INSERT INTO depot_user (slot, name, password_hash, web_hash, changed) VALUES (1, $1, $2, $3, $4) "
    "ON CONFLICT (slot) DO UPDATE SET name = excluded.name, password_hash = excluded.password_hash, "
    "web_hash = excluded.web_hash, changed = excluded.changed",
    "SELECT name, password_hash, web_hash FROM depot_user WHERE slot = 1",
    "INSERT INTO registrations (logged_at, peer, account, product, nature, system_name, database_engine, hostname, "
    "domain_name) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING id",
    "SELECT logged_at, peer, account, product, nature, system_name, database_engine, hostname, domain_name "
    "FROM registrations WHERE logged_at >= $1 ORDER BY logged_at, id",
    "UPDATE accounts SET key_hash = $2 WHERE name = $1",
    "INSERT INTO stray_registrations (logged_at, peer, account, product, nature, system_name, database_engine, "
    "hostname, domain_name) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
};

const char depot_sqlite_schema[] =
    "CREATE TABLE depot_schema (version INTEGER NOT NULL);"
    "INSERT INTO depot_schema (version) VALUES (0);"
    "CREATE TABLE accounts (name TEXT PRIMARY KEY, key_hash TEXT NOT NULL, created TEXT NOT NULL);"
    "CREATE TABLE depot_user (slot INTEGER PRIMARY KEY CHECK (slot = 1), name TEXT NOT NULL, "
    "password_hash TEXT NOT NULL, web_hash TEXT NOT NULL, changed TEXT NOT NULL);"
    "CREATE TABLE registrations (id INTEGER PRIMARY KEY AUTOINCREMENT, logged_at TEXT NOT NULL, peer TEXT NOT NULL, "
    "account TEXT NOT NULL, product TEXT NOT NULL, nature TEXT NOT NULL, system_name TEXT NOT NULL, "
    "database_engine TEXT NOT NULL, hostname TEXT NOT NULL, domain_name TEXT NOT NULL);"
    "CREATE INDEX registrations_time ON registrations (logged_at);";

sqlite3* depot_sqlite_handle(depot_database* database) { return static_cast<sqlite3*>(database->handle); }

int depot_sqlite_fail(depot_database* database, const char* action)
{
    database->problem = std::string("sqlite: ") + action + ": " + sqlite3_errmsg(depot_sqlite_handle(database));
    return -1;
}

int depot_sqlite_script(depot_database* database, const char* text)
{
    char* message = nullptr;
    if (sqlite3_exec(depot_sqlite_handle(database), text, nullptr, nullptr, &message) == SQLITE_OK) return 0;
    database->problem = std::string("sqlite: ") + (message != nullptr ? message : "statement failed");
    sqlite3_free(message);
    return -1;
}

sqlite3_stmt* depot_sqlite_prepared(depot_database* database, depot_statement statement)
{
    void*& slot = database->prepared[static_cast<int>(statement)];
    if (slot == nullptr) {
        sqlite3_stmt* made = nullptr;
        if (sqlite3_prepare_v3(depot_sqlite_handle(database), depot_sqlite_statements[static_cast<int>(statement)], -1,
                               SQLITE_PREPARE_PERSISTENT, &made, nullptr) != SQLITE_OK)
            return nullptr;
        slot = made;
    }
    return static_cast<sqlite3_stmt*>(slot);
}

// Leaves the statement ready for its next use whatever happened in this one. A statement that ran
// to its end was already judged by its last step; the reset only matters after a failure.
struct depot_sqlite_reset {
    sqlite3_stmt* statement;
    ~depot_sqlite_reset()
    {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

int depot_sqlite_run(depot_database* database, depot_statement statement, const char* const* values, int count,
                     depot_row_visit visit, void* user, long long* changes)
{
    sqlite3_stmt* prepared = depot_sqlite_prepared(database, statement);
    if (prepared == nullptr) return depot_sqlite_fail(database, "prepare");
    depot_sqlite_reset reset{prepared};
    for (int index = 0; index < count; index++) {
        std::string name = std::string("$").append(std::to_string(index + 1));
        int position = sqlite3_bind_parameter_index(prepared, name.c_str());
        if (position == 0 || sqlite3_bind_text(prepared, position, values[index], -1, SQLITE_TRANSIENT) != SQLITE_OK)
            return depot_sqlite_fail(database, "bind");
    }
    int columns = sqlite3_column_count(prepared);
    const char* row[depot_row_columns] = {};
    // Every statement is stepped to its end even when the visitor has what it wants: a write (an
    // INSERT ... RETURNING among them) is committed only by its last step, and that step's result is
    // the one that says whether it was stored. A statement left open would also keep its read
    // transaction and so stop every checkpoint of the WAL.
    bool visiting = visit != nullptr;
    for (;;) {
        int step = sqlite3_step(prepared);
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) return depot_sqlite_fail(database, "step");
        if (!visiting) continue;
        for (int column = 0; column < columns && column < static_cast<int>(std::size(row)); column++) {
            const unsigned char* text = sqlite3_column_text(prepared, column);
            row[column] = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        }
        visiting = visit(user, row, columns);
    }
    if (changes != nullptr) *changes = sqlite3_changes64(depot_sqlite_handle(database));
    return 0;
}

void depot_sqlite_close(depot_database* database)
{
    for (void*& slot : database->prepared) {
        sqlite3_finalize(static_cast<sqlite3_stmt*>(slot));
        slot = nullptr;
    }
    sqlite3_close(depot_sqlite_handle(database));
    database->handle = nullptr;
}

const depot_backend depot_sqlite_backend = {
    "sqlite",   depot_sqlite_statements, "BEGIN IMMEDIATE", depot_sqlite_schema,
    depot_sqlite_script, depot_sqlite_run, depot_sqlite_close,
};

}  // namespace

bool depot_sqlite_open(depot_database* database, const std::string& path, bool create)
{
    sqlite3* handle = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    int opened = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    database->handle = handle;
    database->backend = &depot_sqlite_backend;
    if (opened != SQLITE_OK) {
        database->problem = "sqlite: " + path + ": " + (handle != nullptr ? sqlite3_errmsg(handle) : "cannot open");
        return false;
    }
    sqlite3_busy_timeout(handle, depot_sqlite_busy_milliseconds);
    sqlite3_extended_result_codes(handle, 1);
    // WAL is a property of the file, kept once set. synchronous FULL: a registration answered as
    // stored survives a power cut, not only a crash of the process.
    std::string pragmas = "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA wal_autocheckpoint = " +
                          std::to_string(depot_sqlite_checkpoint_pages) +
                          "; PRAGMA journal_size_limit = " + std::to_string(depot_sqlite_wal_limit) + ";";
    return depot_sqlite_script(database, pragmas.c_str()) == 0;
}
