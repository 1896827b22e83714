// The two database engines behind one small interface: statements are numbered constant texts,
// prepared once per connection, run with text values bound as parameters. Only depot_database*.cpp
// and the engines include this header.
#pragma once

#include "depot/depot_database.h"

#include <mutex>
#include <string>

enum class depot_statement : int {
    schema_present,
    read_version,
    write_version,
    add_account,
    account_hash,
    set_depot_user,
    depot_user,
    add_registration,
    registrations,
    set_account_hash,
    add_stray_registration,
    count
};
constexpr int depot_statement_count = static_cast<int>(depot_statement::count);

// Rows have at most this many columns.
constexpr int depot_row_columns = 16;

// Receives the columns of one row (a null column reads as ""); false ends the rows.
using depot_row_visit = bool (*)(void* user, const char* const* columns, int count);

struct depot_backend;

struct depot_database {
    const depot_backend* backend = nullptr;
    void* handle = nullptr;                          // sqlite3* or PGconn*
    void* prepared[depot_statement_count] = {};      // per engine: its statement, or a mark
    std::mutex lock;                                 // one statement at a time on this connection
    std::string problem;
    int version = 0;
};

struct depot_backend {
    const char* name;
    const char* const* statements;  // depot_statement_count texts, parameters written $1, $2, ...
    const char* begin;              // starts the transaction that creates or migrates the schema
    const char* schema;             // the tables of depot_schema_version
    // Runs constant text without values; 0, or -1 with the problem kept.
    int (*script)(depot_database* database, const char* text);
    // Runs one statement with count values; rows go to visit (may be null), changes (may be null)
    // receives the rows changed. 0, or -1 with the problem kept.
    int (*run)(depot_database* database, depot_statement statement, const char* const* values, int count,
               depot_row_visit visit, void* user, long long* changes);
    void (*close)(depot_database* database);
};

// Opens the engine's connection into database (handle and backend set); false with the problem kept.
bool depot_sqlite_open(depot_database* database, const std::string& path, bool create);
bool depot_postgresql_open(depot_database* database, const std::string& url, const std::string& password);
