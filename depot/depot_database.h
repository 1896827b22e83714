// The depot's database: accounts with their key hashes, the depot user with its password hashes and
// the registrations, in SQLite (one file beside the depot) or PostgreSQL (shared by several hosts).
// Every statement is a constant text prepared once per connection; values only ever travel as bound
// parameters. The schema carries its version so that a later release can migrate it.
#pragma once

#include <string>

struct depot_settings;
struct depot_database;

constexpr int depot_schema_version = 2;

// Results of the operations below.
constexpr int depot_database_done = 0;
constexpr int depot_database_missing = 1;  // no such row; for add: the name exists already
constexpr int depot_database_failed = -1;  // the reason is kept, see depot_database_problem

// Opens the database the settings name: "sqlite" is DIR/depot.db (created only when create is set),
// a postgresql:// or postgres:// URL a PostgreSQL database. The schema is created when it is missing
// and migrated when it is older; a newer schema is refused. Null with the reason in problem.
depot_database* depot_database_open(const std::string& directory, const depot_settings& settings, bool create,
                                    std::string* problem);
depot_database* depot_database_close(depot_database* database);
// The last failure of this database, with no secret in it.
std::string depot_database_problem(depot_database* database);
int depot_database_version(depot_database* database);

struct depot_registration {
    std::string time;  // "YYYY-MM-DDTHH:MM:SSZ", UTC
    std::string peer;
    std::string account;
    std::string product;
    std::string nature;
    std::string system;
    std::string database;
    std::string hostname;
    std::string domain;
};

int depot_database_add_account(depot_database* database, const std::string& name, const std::string& key_hash,
                               const std::string& created);
int depot_database_account_hash(depot_database* database, const std::string& name, std::string* key_hash);
// Replaces the stored key hash of an account (an older kind of hash upgraded after a good login).
int depot_database_set_account_hash(depot_database* database, const std::string& name, const std::string& key_hash);
int depot_database_set_depot_user(depot_database* database, const std::string& name, const std::string& password_hash,
                                  const std::string& web_hash, const std::string& changed);
int depot_database_depot_user(depot_database* database, std::string* name, std::string* password_hash,
                              std::string* web_hash);
// Records one registration; its number goes to number.
int depot_database_add_registration(depot_database* database, const depot_registration& registration,
                                    long long* number);
// Records a registration that names no account of the depot, apart from the others (the table
// stray_registrations): the install request costs the same whether its account exists or not.
int depot_database_add_stray_registration(depot_database* database, const depot_registration& registration);
// Calls visit for each registration at or after since ("" for all), oldest first; a visit that gives
// false ends the walk.
int depot_database_registrations(depot_database* database, const std::string& since,
                                 bool (*visit)(void* user, const depot_registration& registration), void* user);
