// The depot's records over either engine: opening with the schema created or migrated in one
// transaction, and one function per question the depot asks of its data.
#include "depot/depot_backend.h"

#include "depot/depot.h"

#include <cstdlib>
#include <string>

namespace {

// Turns each operation on the depot's records into one numbered statement run through the engine's
// backend, so nothing after opening depends on which engine is in use. Opening picks the engine
// from the settings, then creates or migrates the schema, and hands out the database only when
// both worked. Each later operation puts its values in an array in the order of the statement's
// parameters, takes the connection's lock and runs the statement; rows come back through a visit
// function. Opening itself takes no lock, because no other thread has the pointer yet. A database
// is given back through depot_database_close, which also cleans up after a failed opening.
bool depot_database_is_postgresql(const std::string& location)
{
    // A search from the end that may start only at position 0 is a prefix test: the text must
    // begin with the scheme.
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

// Row visit for statements that answer with a single value: user is the std::string that receives
// the first column. Without a row the string keeps what it held, which is empty for the callers
// here.
bool depot_take_text(void* user, const char* const* columns, int count)
{
    if (count > 0) *static_cast<std::string*>(user) = columns[0];
    return false;
}

// Steps from each version to the next, applied in order inside the opening transaction. A new schema
// starts as version 0 holding every table of version 1, so its first step is empty; a later release
// appends its step to the next version here. The texts are the same SQL on both engines.
struct depot_migration {
    // The step leads from this version to from + 1.
    int from;
    // Run as one script, so it may hold several statements; an empty text only raises the version.
    const char* text;
};
// Entries must stand in ascending order of from, because the opening goes through them once.
const depot_migration depot_migrations[] = {
    {0, ""},
    // Registrations naming no account, kept apart with the same shape and index as the others.
    {1, "CREATE TABLE stray_registrations (logged_at TEXT NOT NULL, peer TEXT NOT NULL, account TEXT NOT NULL, "
        "product TEXT NOT NULL, nature TEXT NOT NULL, system_name TEXT NOT NULL, database_engine TEXT NOT NULL, "
        "hostname TEXT NOT NULL, domain_name TEXT NOT NULL);"
        "CREATE INDEX stray_registrations_time ON stray_registrations (logged_at);"},
};

// Runs inside the opening transaction, so the new version and the tables it describes are
// committed or rolled back together.
int depot_database_write_version(depot_database* database, int version)
{
    // Parameters are bound as text, numbers included; the string must outlive the run because
    // values points into it.
    std::string text = std::to_string(version);
    const char* values[] = {text.c_str()};
    return database->backend->run(database, depot_statement::write_version, values, 1, nullptr, nullptr, nullptr);
}

// Creates the schema when it is missing and brings an older one up to date.
bool depot_database_prepare_schema(depot_database* database)
{
    const depot_backend* backend = database->backend;
    if (backend->script(database, backend->begin) != 0) return false;
    std::string present;
    std::string version;
    // The answer arrives as text: "0" means that the tables are missing.
    bool ready = backend->run(database, depot_statement::schema_present, nullptr, 0, depot_take_text, &present,
                              nullptr) == 0;
    if (ready && present == "0")
        ready = backend->script(database, backend->schema) == 0;
    // Read after the tables may have been created, so that a new database and an old one take the
    // same path from here on.
    if (ready)
        ready = backend->run(database, depot_statement::read_version, nullptr, 0, depot_take_text, &version, nullptr) == 0;
    int found = ready ? std::atoi(version.c_str()) : 0;
    // Checked before any step runs, so tables of a newer program are left as they are.
    if (ready && found > depot_schema_version) {
        database->problem = "the database has schema version " + version + ", newer than this program's " +
                            std::to_string(depot_schema_version);
        ready = false;
    }
    for (const depot_migration& step : depot_migrations) {
        // A new database at 0 takes the first entry to reach 1 and the second to reach 2; one at 1
        // skips the first entry; one at 2 takes none. Once a step fails, ready keeps the remaining
        // ones from running.
        if (!ready || step.from != found || found >= depot_schema_version) continue;
        if (*step.text != 0) ready = backend->script(database, step.text) == 0;
        found++;
    }
    // Written only when a step moved the version, so opening an up-to-date database changes
    // nothing.
    if (ready && found != std::atoi(version.c_str())) ready = depot_database_write_version(database, found) == 0;
    if (!ready) {
        // The rollback can fail too and put its own problem in place of the one that caused it, so
        // the first is set aside and restored.
        std::string kept = database->problem;
        backend->script(database, "ROLLBACK");
        database->problem = kept;
        return false;
    }
    database->version = found;
    return backend->script(database, "COMMIT") == 0;
}

}  // namespace

// The caller owns the result and ends it with depot_database_close. create matters to SQLite only.
depot_database* depot_database_open(const std::string& directory, const depot_settings& settings, bool create,
                                    std::string* problem)
{
    auto* database = new depot_database;
    bool opened = false;
    if (settings.database == "sqlite")
        opened = depot_sqlite_open(database, directory + "/depot.db", create);
    else if (depot_database_is_postgresql(settings.database))
        opened = depot_postgresql_open(database, settings.database, settings.database_password);
    else
        database->problem = "database: neither sqlite nor a postgresql:// URL";
    if (opened) opened = depot_database_prepare_schema(database);
    // The reason is copied out first, because closing deletes the object that holds it.
    if (!opened) {
        *problem = database->problem;
        return depot_database_close(database);
    }
    return database;
}

// Takes null, and gives null so that a caller can clear its pointer in the same statement.
depot_database* depot_database_close(depot_database* database)
{
    if (database == nullptr) return nullptr;
    // After an opening that failed early there may be no backend or handle, and then only the
    // object is freed.
    if (database->backend != nullptr && database->handle != nullptr) database->backend->close(database);
    delete database;
    return nullptr;
}

// Gives a copy made under the lock, since a statement on another thread may be replacing the text.
std::string depot_database_problem(depot_database* database)
{
    std::lock_guard<std::mutex> hold(database->lock);
    return database->problem;
}

// Needs no lock: this file sets the version only while opening.
int depot_database_version(depot_database* database) { return database->version; }

int depot_database_add_account(depot_database* database, const std::string& name, const std::string& key_hash,
                               const std::string& created)
{
    // These pointers lead into the caller's strings, which must stay unchanged until run returns.
    const char* values[] = {name.c_str(), key_hash.c_str(), created.c_str()};
    long long changes = 0;
    std::lock_guard<std::mutex> hold(database->lock);
    if (database->backend->run(database, depot_statement::add_account, values, 3, nullptr, nullptr, &changes) != 0)
        return depot_database_failed;
    // No row changed means that the name was taken; this is an answer, not a failure, and leaves
    // no problem text.
    return changes == 1 ? depot_database_done : depot_database_missing;
}

// key_hash is written only when a row is found, so it keeps its old value on a missing account or
// a failure.
int depot_database_account_hash(depot_database* database, const std::string& name, std::string* key_hash)
{
    const char* values[] = {name.c_str()};
    bool found = false;
    struct taken {
        std::string* hash;
        bool* found;
    } into{key_hash, &found};
    // A lambda without captures converts to the plain function pointer run wants, so its targets
    // travel through user instead.
    auto take = [](void* user, const char* const* columns, int count) {
        auto* target = static_cast<taken*>(user);
        if (count > 0) *target->hash = columns[0];
        *target->found = count > 0;
        return false;
    };
    std::lock_guard<std::mutex> hold(database->lock);
    if (database->backend->run(database, depot_statement::account_hash, values, 1, take, &into, nullptr) != 0)
        return depot_database_failed;
    return found ? depot_database_done : depot_database_missing;
}

int depot_database_set_account_hash(depot_database* database, const std::string& name, const std::string& key_hash)
{
    const char* values[] = {name.c_str(), key_hash.c_str()};
    long long changes = 0;
    std::lock_guard<std::mutex> hold(database->lock);
    if (database->backend->run(database, depot_statement::set_account_hash, values, 2, nullptr, nullptr, &changes) != 0)
        return depot_database_failed;
    // No row changed means that no account has this name.
    return changes == 1 ? depot_database_done : depot_database_missing;
}

// Asks for no count of changed rows, so the result is either done or failed, never missing.
int depot_database_set_depot_user(depot_database* database, const std::string& name, const std::string& password_hash,
                                  const std::string& web_hash, const std::string& changed)
{
    const char* values[] = {name.c_str(), password_hash.c_str(), web_hash.c_str(), changed.c_str()};
    std::lock_guard<std::mutex> hold(database->lock);
    if (database->backend->run(database, depot_statement::set_depot_user, values, 4, nullptr, nullptr, nullptr) != 0)
        return depot_database_failed;
    return depot_database_done;
}

int depot_database_depot_user(depot_database* database, std::string* name, std::string* password_hash,
                              std::string* web_hash)
{
    // Same order as the columns of the statement's row.
    std::string* fields[] = {name, password_hash, web_hash};
    bool found = false;
    struct taken {
        std::string** fields;
        bool* found;
    } into{fields, &found};
    auto take = [](void* user, const char* const* columns, int count) {
        auto* target = static_cast<taken*>(user);
        // A row with fewer than three columns fills what it has but still counts as missing.
        for (int column = 0; column < 3 && column < count; column++) *target->fields[column] = columns[column];
        *target->found = count >= 3;
        return false;
    };
    std::lock_guard<std::mutex> hold(database->lock);
    if (database->backend->run(database, depot_statement::depot_user, nullptr, 0, take, &into, nullptr) != 0)
        return depot_database_failed;
    return found ? depot_database_done : depot_database_missing;
}

int depot_database_add_registration(depot_database* database, const depot_registration& registration,
                                    long long* number)
{
    // The order is that of the fields of depot_registration and must match the statement's
    // parameters $1 to $9.
    const char* values[] = {registration.time.c_str(),     registration.peer.c_str(),   registration.account.c_str(),
                            registration.product.c_str(),  registration.nature.c_str(), registration.system.c_str(),
                            registration.database.c_str(), registration.hostname.c_str(),
                            registration.domain.c_str()};
    // The statement answers with a row holding the new number as text; number is written only
    // after success.
    std::string made;
    std::lock_guard<std::mutex> hold(database->lock);
    if (database->backend->run(database, depot_statement::add_registration, values, 9, depot_take_text, &made,
                               nullptr) != 0)
        return depot_database_failed;
    *number = std::atoll(made.c_str());
    return depot_database_done;
}

// Takes the same nine values as depot_database_add_registration, but no number is given back.
int depot_database_add_stray_registration(depot_database* database, const depot_registration& registration)
{
    const char* values[] = {registration.time.c_str(),     registration.peer.c_str(),   registration.account.c_str(),
                            registration.product.c_str(),  registration.nature.c_str(), registration.system.c_str(),
                            registration.database.c_str(), registration.hostname.c_str(),
                            registration.domain.c_str()};
    std::lock_guard<std::mutex> hold(database->lock);
    if (database->backend->run(database, depot_statement::add_stray_registration, values, 9, nullptr, nullptr,
                               nullptr) != 0)
        return depot_database_failed;
    return depot_database_done;
}

// visit runs while the lock is held, and the lock is not recursive: it must not call another
// operation on the same database. A walk ended early by visit still gives done.
int depot_database_registrations(depot_database* database, const std::string& since,
                                 bool (*visit)(void* user, const depot_registration& registration), void* user)
{
    struct walk {
        bool (*visit)(void*, const depot_registration&);
        void* user;
    } state{visit, user};
    auto each = [](void* data, const char* const* columns, int count) {
        // Columns 0 to 8 are read below, so a shorter row ends the walk.
        if (count < 9) return false;
        // Filled by position, so the columns must come in the order of the struct's fields. The
        // object lives only for this one call of visit, which has to copy what it wants to keep.
        depot_registration registration{columns[0], columns[1], columns[2], columns[3], columns[4],
                                        columns[5], columns[6], columns[7], columns[8]};
        auto* target = static_cast<walk*>(data);
        return target->visit(target->user, registration);
    };
    const char* values[] = {since.c_str()};
    std::lock_guard<std::mutex> hold(database->lock);
    if (database->backend->run(database, depot_statement::registrations, values, 1, each, &state, nullptr) != 0)
        return depot_database_failed;
    return depot_database_done;
}
