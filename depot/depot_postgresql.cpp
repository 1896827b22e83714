// The PostgreSQL engine, for a depot that runs on several hosts: every statement is prepared once per
// connection under its own name and run with its values as parameters; a connection lost between
// requests is opened again before the next statement.
#include "depot/depot_backend.h"

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Runs the depot's fixed set of SQL statements over one libpq connection kept in database->handle.
// Opening connects and installs the backend table, through which scripts, prepared statements and
// closing are reached. Scripts and statements first make sure the connection is up, and a reset
// forgets which statements were prepared. Failures leave their text in database->problem and
// return -1. The position in this array is the statement's number: it picks the SQL text, the slot
// in database->prepared and the server-side name, so the order has to match depot_statement.
const char* const depot_postgresql_statements[depot_statement_count] = {
    "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() "
    "AND table_name = 'depot_schema'",
    "SELECT version FROM depot_schema",
    "UPDATE depot_schema SET version = $1::integer",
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

// Hosts that create or migrate the schema at the same moment wait for each other on this lock.
const char depot_postgresql_begin[] = "BEGIN; SELECT pg_advisory_xact_lock(7316013)";

// Several commands in one text, which only the script path can run, because a prepared statement
// holds a single command. The version starts at 0, and the CHECK on slot together with the primary
// key keeps depot_user at one row, which the upsert above relies on.
const char depot_postgresql_schema[] =
    "CREATE TABLE depot_schema (version INTEGER NOT NULL);"
    "INSERT INTO depot_schema (version) VALUES (0);"
    "CREATE TABLE accounts (name TEXT PRIMARY KEY, key_hash TEXT NOT NULL, created TEXT NOT NULL);"
    "CREATE TABLE depot_user (slot INTEGER PRIMARY KEY CHECK (slot = 1), name TEXT NOT NULL, "
    "password_hash TEXT NOT NULL, web_hash TEXT NOT NULL, changed TEXT NOT NULL);"
    "CREATE TABLE registrations (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, logged_at TEXT NOT NULL, "
    "peer TEXT NOT NULL, account TEXT NOT NULL, product TEXT NOT NULL, nature TEXT NOT NULL, "
    "system_name TEXT NOT NULL, database_engine TEXT NOT NULL, hostname TEXT NOT NULL, domain_name TEXT NOT NULL);"
    "CREATE INDEX registrations_time ON registrations (logged_at);";

// Marks a statement as prepared on the current connection.
char depot_postgresql_prepared_mark;

// Lets unique_ptr release results, so every early return in the functions below frees its
// PGresult.
struct depot_postgresql_clear {
    void operator()(PGresult* result) const { PQclear(result); }
};
using depot_postgresql_result = std::unique_ptr<PGresult, depot_postgresql_clear>;

PGconn* depot_postgresql_handle(depot_database* database) { return static_cast<PGconn*>(database->handle); }

int depot_postgresql_fail(depot_database* database, const char* action)
{
    // libpq ends its messages with a newline, which is trimmed so that the text fits into a
    // one-line report such as "postgresql: execute: ...".
    std::string message = PQerrorMessage(depot_postgresql_handle(database));
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    database->problem = std::string("postgresql: ") + action + ": " + message;
    // The fixed -1 lets callers report and return in one expression.
    return -1;
}

bool depot_postgresql_succeeded(const PGresult* result)
{
    // Both states count as success: an UPDATE ends in PGRES_COMMAND_OK, while a SELECT or an
    // INSERT with RETURNING ends in PGRES_TUPLES_OK, even with no rows. A null result reads as a
    // fatal error in libpq and so fails here.
    ExecStatusType status = PQresultStatus(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// A connection that broke (the server restarted, a network cut) is opened again; the statements
// prepared on the old one are gone with it.
bool depot_postgresql_connected(depot_database* database)
{
    // PQstatus reads the state libpq already holds and sends nothing, so calling this before each
    // statement costs no round trip.
    if (PQstatus(depot_postgresql_handle(database)) == CONNECTION_OK) return true;
    PQreset(depot_postgresql_handle(database));
    // Without this, the next run would skip PQprepare and execute a name the new session does not
    // know.
    for (void*& slot : database->prepared) slot = nullptr;
    return PQstatus(depot_postgresql_handle(database)) == CONNECTION_OK;
}

int depot_postgresql_script(depot_database* database, const char* text)
{
    if (!depot_postgresql_connected(database)) return depot_postgresql_fail(database, "connect");
    // PQexec takes several commands separated by semicolons, stops at the first that fails and
    // returns the last result it got, so one check covers the whole text.
    depot_postgresql_result result(PQexec(depot_postgresql_handle(database), text));
    if (!depot_postgresql_succeeded(result.get())) return depot_postgresql_fail(database, "statement");
    return 0;
}

int depot_postgresql_run(depot_database* database, depot_statement statement, const char* const* values, int count,
                         depot_row_visit visit, void* user, long long* changes)
{
    if (!depot_postgresql_connected(database)) return depot_postgresql_fail(database, "connect");
    int number = static_cast<int>(statement);
    std::string name = "depot_" + std::to_string(number);
    // Prepared lazily, on first use per connection. The slot is set only after success, so a
    // failed prepare is tried again next time; the mark's address serves merely as a non-null
    // value.
    if (database->prepared[number] == nullptr) {
        depot_postgresql_result prepared(PQprepare(depot_postgresql_handle(database), name.c_str(),
                                                   depot_postgresql_statements[number], count, nullptr));
        if (!depot_postgresql_succeeded(prepared.get())) return depot_postgresql_fail(database, "prepare");
        database->prepared[number] = &depot_postgresql_prepared_mark;
    }
    // With null lengths and formats the values are read as zero-terminated text, and the final 0
    // asks for text results too. The count must match the placeholders of the statement.
    depot_postgresql_result result(
        PQexecPrepared(depot_postgresql_handle(database), name.c_str(), count, values, nullptr, nullptr, 0));
    if (!depot_postgresql_succeeded(result.get())) return depot_postgresql_fail(database, "execute");
    int rows = PQntuples(result.get());
    int columns = PQnfields(result.get());
    // The cells point into the result and die with it, and the array is reused for each row, so a
    // visitor has to copy what it wants to keep. Entries beyond the statement's columns stay null.
    const char* row[depot_row_columns] = {};
    for (int index = 0; visit != nullptr && index < rows; index++) {
        for (int column = 0; column < columns && column < depot_row_columns; column++)
            row[column] = PQgetvalue(result.get(), index, column);
        // A visitor that returns false ends the walk early, which still counts as success.
        if (!visit(user, row, columns)) break;
    }
    if (changes != nullptr) {
        // PQcmdTuples gives the count as text, or an empty string for commands without one. Adding
        // an account whose name exists yields "0" through ON CONFLICT DO NOTHING, which is how a
        // caller can tell a duplicate.
        const char* changed = PQcmdTuples(result.get());
        *changes = changed != nullptr && *changed != 0 ? std::stoll(changed) : 0;
    }
    return 0;
}

void depot_postgresql_close(depot_database* database)
{
    PQfinish(depot_postgresql_handle(database));
    database->handle = nullptr;
}

const depot_backend depot_postgresql_backend = {
    "postgresql",          depot_postgresql_statements, depot_postgresql_begin, depot_postgresql_schema,
    depot_postgresql_script, depot_postgresql_run,      depot_postgresql_close,
};

}  // namespace

bool depot_postgresql_open(depot_database* database, const std::string& url, const std::string& password)
{
    // The URL is handed over as the connection text; a password of the settings goes beside it so
    // that it never has to be written into the URL.
    std::vector<const char*> keys{"dbname", "application_name"};
    // Keys and values run in parallel and both end with a null entry. The pointers borrow from url
    // and password, which outlive the connect call.
    std::vector<const char*> values{url.c_str(), "ostrel-depot"};
    if (!password.empty()) {
        keys.push_back("password");
        values.push_back(password.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The last argument makes libpq expand dbname as a connection string or URL. Keywords after it
    // win over the same ones inside it, so a separate password overrides one in the URL.
    database->handle = PQconnectdbParams(keys.data(), values.data(), 1);
    database->backend = &depot_postgresql_backend;
    if (database->handle == nullptr) {
        database->problem = "postgresql: out of memory";
        return false;
    }
    // libpq returns an object for a failed connection as well. It stays in database->handle with
    // the backend already set, so the close function can still release it.
    if (PQstatus(depot_postgresql_handle(database)) != CONNECTION_OK) {
        depot_postgresql_fail(database, "connect");
        return false;
    }
    return true;
}
