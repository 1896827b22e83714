// add-account and set-depot-password: the secrets are made or read here, hashed at once and
// forgotten; the database only ever sees their hashes.
#include "depot/depot.h"
#include "depot/depot_database.h"
#include "depot/depot_internal.h"
#include "depot/depot_secret.h"

#include <cstdio>
#include <ctime>
#include <filesystem>

namespace {

constexpr std::size_t depot_key_bytes = 32;
// Counted in bytes before a trailing "\r" is dropped, so 256 bytes followed by "\r\n" are refused,
// and letters that take several bytes in UTF-8 reach the limit sooner.
constexpr std::size_t depot_password_limit = 256;

const char depot_add_account_help[] =
    "usage: ostrel-depot add-account DIR NAME\n"
    "Adds the account NAME (letters, digits, \".\", \"_\", \"-\", \"@\") with a new random API key,\n"
    "prints the key once on standard output and keeps only its SHA-256 hash.\n";

const char depot_set_password_help[] =
    "usage: ostrel-depot set-depot-password DIR USER\n"
    "Reads the depot password from the first line of standard input and makes USER the depot user\n"
    "(the Basic credentials of /ostrel/depot/current); only salted hashes of the password are kept.\n"
    "Says on standard error what it set and what it replaced, and rewrites DIR/nginx/htpasswd when\n"
    "nginx-config made one.\n";

// The positional arguments of a command that takes exactly count of them; false after a misuse line.
bool depot_positional(int argument_count, int count, const char* usage)
{
    // argument_count includes the command word, so a command with two positional arguments needs
    // 3; after true, entries 1 to count may be read.
    if (argument_count == count + 1) return true;
    depot_complain(std::string("usage: ostrel-depot ") + usage);
    return false;
}

// The first line of standard input without its line end, at most limit bytes.
bool depot_read_password(std::string* password)
{
    std::string line;
    int c;
    // End of input ends the line just as "\n" does. Empty input therefore still returns true with
    // an empty password, and depot_password_usable turns it down.
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
        // The 257th byte refuses the whole line: cutting it would set a password other than the
        // one given. The caller's string is left untouched.
        if (line.size() >= depot_password_limit) {
            depot_forget(line);
            return false;
        }
        line.push_back(static_cast<char>(c));
    }
    // Input with "\r\n" line ends would otherwise keep the "\r", which depot_password_usable
    // refuses as a control character.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    *password = line;
    depot_forget(line);
    return true;
}

// Basic credentials carry the password after a colon with leading blanks dropped, and a control
// character could not be typed; such passwords would never match, so they are refused here.
bool depot_password_usable(const std::string& password)
{
    if (password.empty() || password[0] == ' ' || password[0] == '\t') return false;
    // Without the cast, bytes above 0x7f would be negative where char is signed and so count as
    // control characters: 0xC3 would be -61, not 195.
    for (char c : password)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

// Arguments are checked before the depot is opened, and the depot is closed at one place before
// the outcome is judged, so both outcomes share that close.
int depot_add_account_command(int argument_count, char** argument_list)
{
    if (depot_wants_help(argument_count, argument_list)) {
        std::fputs(depot_add_account_help, stdout);
        return depot_exit_ok;
    }
    if (!depot_positional(argument_count, 2, "add-account DIR NAME")) return depot_exit_misuse;
    std::string name = argument_list[2];
    if (!depot_user_name_is_valid(name))
        return depot_misuse("add-account: account names take 1 to 64 letters, digits, \".\", \"_\", \"-\" or \"@\"");
    std::string problem;
    depot* opened = depot_open(argument_list[1], &problem);
    if (opened == nullptr) {
        depot_complain("add-account: " + problem);
        return depot_exit_failure;
    }
    // Failures pass down the chain: an empty key gives an empty hash, and an empty hash gives
    // depot_database_failed without a call to the database.
    std::string key = depot_random_hex(depot_key_bytes);
    std::string hash = key.empty() ? std::string() : depot_hash_key(key);
    int added = hash.empty() ? depot_database_failed
                             : depot_database_add_account(opened->database, name, hash, depot_time_text(std::time(nullptr)));
    // The reason is fetched while the database is still open, since depot_close comes next.
    if (added == depot_database_failed) problem = hash.empty() ? "no key could be made" : depot_database_problem(opened->database);
    depot_close(opened);
    if (added != depot_database_done) {
        depot_forget(key);
        // From the add, depot_database_missing means that the name is already taken; problem is
        // filled only for depot_database_failed.
        depot_complain("add-account: " + (added == depot_database_missing ? "account " + name + " exists" : problem));
        return depot_exit_failure;
    }
    // The one time the key is shown: it is kept nowhere but in its owner's hands.
    std::printf("%s\n", key.c_str());
    // Standard output may be buffered while the message below goes to standard error; flushing
    // first keeps the key above it when both reach one terminal.
    std::fflush(stdout);
    depot_forget(key);
    std::fprintf(stderr, "ostrel-depot: account %s added; the key above is not stored and cannot be shown again\n",
                 name.c_str());
    return depot_exit_ok;
}

int depot_set_depot_password_command(int argument_count, char** argument_list)
{
    if (depot_wants_help(argument_count, argument_list)) {
        std::fputs(depot_set_password_help, stdout);
        return depot_exit_ok;
    }
    if (!depot_positional(argument_count, 2, "set-depot-password DIR USER")) return depot_exit_misuse;
    std::string user = argument_list[2];
    if (!depot_user_name_is_valid(user))
        return depot_misuse("set-depot-password: user names take 1 to 64 letters, digits, \".\", \"_\", \"-\" or \"@\"");
    std::string password;
    // The password is read and judged before the depot is opened, so a refused one leaves the
    // database untouched.
    if (!depot_read_password(&password) || !depot_password_usable(password)) {
        depot_forget(password);
        depot_complain("set-depot-password: the first line of standard input must hold the password (1 to 256 "
                       "printable characters, not starting with a blank)");
        return depot_exit_failure;
    }
    std::string problem;
    depot* opened = depot_open(argument_list[1], &problem);
    if (opened == nullptr) {
        depot_forget(password);
        depot_complain("set-depot-password: " + problem);
        return depot_exit_failure;
    }
    std::string previous;
    std::string previous_hash;
    std::string previous_web_hash;
    // Read before the update, which replaces these values. Only the closing message uses the
    // result, so a failure here does not stop the command.
    int before = depot_database_depot_user(opened->database, &previous, &previous_hash, &previous_web_hash);
    std::string hash = depot_hash_secret(password, opened->settings.hash_iterations);
    // Both hashes need the plain password, so it can be forgotten only after this line.
    std::string web_hash = depot_web_server_hash(password);
    depot_forget(password);
    // If either hash is empty nothing is stored, so the two stored hashes always come from the
    // same password.
    int stored = hash.empty() || web_hash.empty()
                     ? depot_database_failed
                     : depot_database_set_depot_user(opened->database, user, hash, web_hash,
                                                     depot_time_text(std::time(nullptr)));
    if (stored != depot_database_done)
        problem = hash.empty() || web_hash.empty() ? "the password cannot be hashed" : depot_database_problem(opened->database);
    // Copied because the htpasswd path is built after the depot is closed.
    std::string directory = opened->directory;
    depot_close(opened);
    if (stored != depot_database_done) {
        depot_complain("set-depot-password: " + problem);
        return depot_exit_failure;
    }
    if (before != depot_database_done)
        depot_complain("depot user " + user + " set");
    else if (previous == user)
        depot_complain("depot user " + user + ": password replaced");
    else
        depot_complain("depot user " + user + " set, replacing the depot user " + previous);
    // Behind nginx the password is checked by nginx from its htpasswd file: it changes in step.
    std::string htpasswd = directory + "/nginx/htpasswd";
    std::error_code failure;
    // With the error_code form, a path that cannot be examined counts as absent instead of
    // throwing.
    if (std::filesystem::exists(htpasswd, failure)) {
        // The ":" separator is unambiguous because valid user names cannot contain one. The
        // database already holds the new password here, so a failure exit does not mean that
        // nothing changed.
        if (!depot_write_file(htpasswd, user + ":" + web_hash + "\n", 0640)) {
            depot_complain("set-depot-password: " + htpasswd + " cannot be written; nginx still takes the old password");
            return depot_exit_failure;
        }
        depot_complain(htpasswd + " rewritten; nginx reads it at its next request");
    }
    return depot_exit_ok;
}
