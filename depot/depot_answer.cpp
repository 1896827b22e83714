// The depot's answers, as functions of what a request asks: the service actions of /yst/api.php, the
// packages below /ostrel/depot/current behind the depot user's Basic credentials, and the tool's own
// executables with their signatures. Nothing here knows the server; the serve command hands its
// requests over and sends back what comes out.
#include "depot/depot.h"

#include "depot/depot_database.h"
#include "depot/depot_guard.h"
#include "depot/depot_internal.h"
#include "depot/depot_secret.h"
#include "foundation/memory.h"
#include "foundation/text_readers.h"
#include "rest/rest.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace {

constexpr const char* depot_service_path = "/yst/api.php";
constexpr const char* depot_package_prefix = "/ostrel/depot/current/";
constexpr const char* depot_tool_prefix = "/ostrel-";
constexpr const char* depot_health_path = "/health";
constexpr const char* depot_json_type = "application/json";
constexpr const char* depot_realm = "Basic realm=\"ostrel depot\"";
constexpr std::size_t depot_session_bytes = 16;
constexpr std::size_t depot_credential_area = 512;
// What an unknown account's key is checked against: a fast hash like every key's.
constexpr const char* depot_unknown_key_hash = "sha256$0000000000000000000000000000000000000000000000000000000000000000";

using depot_pairs = std::vector<std::pair<std::string, std::string>>;

const char* const depot_beam_actions[] = {"clone",  "create", "start", "suspend", "resume", "stop",
                                          "delete", "drop",   "save",  "lock",    "unlock", "status"};

depot_answer* depot_answer_make(int status, const char* reason, const char* content_type, const std::string& text)
{
    auto* answer = static_cast<depot_answer*>(allocate(sizeof(depot_answer), "depot answer"));
    if (answer == nullptr) return nullptr;
    answer->status = status;
    answer->reason = allocate_string(reason);
    answer->content_type = allocate_string(content_type);
    answer->text = allocate_string(text.c_str());
    answer->length = static_cast<long long>(text.size());
    if (answer->reason == nullptr || answer->content_type == nullptr || answer->text == nullptr)
        return depot_answer_release(answer);
    return answer;
}

// Every service answer is a JSON object whose "auth" member carries the answer text. The texts are
// the depot's own (fixed words, hexadecimal, the checked version), so none needs escaping.
depot_answer* depot_answer_auth(int status, const char* reason, const std::string& text)
{
    return depot_answer_make(status, reason, depot_json_type, "{\"auth\":\"" + text + "\"}\n");
}

depot_answer* depot_answer_failure(int status, const char* reason)
{
    return depot_answer_make(status, reason, "text/plain", std::string(reason) + "\n");
}

depot_answer* depot_answer_unauthorised()
{
    depot_answer* answer = depot_answer_failure(401, "Unauthorized");
    if (answer == nullptr) return nullptr;
    answer->authenticate = allocate_string(depot_realm);
    if (answer->authenticate == nullptr) return depot_answer_release(answer);
    return answer;
}

// A slow hash of the configured strength that nothing matches, for a depot that has no depot user.
std::string depot_hash_like(unsigned iterations)
{
    return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + std::string(32, '0') + "$" + std::string(64, '0');
}

std::string depot_value(const depot_pairs& pairs, const char* key)
{
    const std::string* value = depot_query_value(pairs, key);
    return value != nullptr ? *value : std::string();
}

// A refused credential: the answer waits longer with each failure of the peer in a row.
depot_answer* depot_answer_delayed(depot* opened, const char* peer, depot_credential kind, depot_answer* answer)
{
    if (answer != nullptr) answer->delay = depot_guard_failed(opened->guard, peer != nullptr ? peer : "", kind);
    return answer;
}

// Keys are random, so their hashes are fast; an unknown account costs one such hash too, so a login
// does not tell which it was. A key still stored as an older slow hash is rehashed once it matched.
depot_answer* depot_answer_login(depot* opened, const depot_pairs& pairs, const char* peer)
{
    std::string user = depot_value(pairs, "user");
    std::string secret = depot_value(pairs, "secret");
    std::string stored;
    int found = depot_database_account_hash(opened->database, user, &stored);
    if (found == depot_database_failed) {
        depot_forget(secret);
        return depot_answer_failure(503, "Service Unavailable");
    }
    bool accepted = found == depot_database_done ? depot_verify_secret(secret, stored)
                                                 : depot_verify_nothing(secret, depot_unknown_key_hash);
    if (accepted && !depot_hash_is_fast(stored)) {
        std::string upgraded = depot_hash_key(secret);
        if (!upgraded.empty()) depot_database_set_account_hash(opened->database, user, upgraded);
    }
    depot_forget(secret);
    if (!accepted)
        return depot_answer_delayed(opened, peer, depot_credential::key,
                                    depot_answer_auth(200, "OK", "forbidden: unknown account or wrong key"));
    depot_guard_succeeded(opened->guard, peer != nullptr ? peer : "", depot_credential::key);
    std::string session = depot_random_hex(depot_session_bytes);
    if (session.empty()) return depot_answer_failure(503, "Service Unavailable");
    return depot_answer_auth(200, "OK", "session " + session);
}

// The request carries no key, so an installation is only recorded for an account that exists; one for
// an unknown account is written apart, so that both cost one stored row. The answer is the same either
// way and carries no number, so it tells nobody which accounts exist or how many installations there
// were; a peer that registers too often is refused.
depot_answer* depot_answer_install(depot* opened, const depot_pairs& pairs, const char* peer)
{
    depot_registration registration;
    registration.time = depot_time_text(std::time(nullptr));
    registration.peer = peer != nullptr ? peer : "";
    if (!depot_guard_may_register(opened->guard, registration.peer))
        return depot_answer_failure(429, "Too Many Requests");
    registration.account = depot_value(pairs, "account");
    std::string product = depot_value(pairs, "product");
    std::size_t dash = product.rfind('-');
    registration.product = dash == std::string::npos ? product : product.substr(0, dash);
    registration.nature = dash == std::string::npos ? std::string() : product.substr(dash + 1);
    registration.system = depot_value(pairs, "system");
    registration.database = depot_value(pairs, "database");
    registration.hostname = depot_value(pairs, "hostname");
    registration.domain = depot_value(pairs, "domain");
    std::string ignored;
    int known = depot_database_account_hash(opened->database, registration.account, &ignored);
    if (known == depot_database_failed) return depot_answer_failure(503, "Service Unavailable");
    long long number = 0;
    int stored = known == depot_database_done ? depot_database_add_registration(opened->database, registration, &number)
                                              : depot_database_add_stray_registration(opened->database, registration);
    if (stored != depot_database_done) return depot_answer_failure(503, "Service Unavailable");
    return depot_answer_auth(200, "OK", "registered");
}

depot_answer* depot_answer_service(depot* opened, const depot_question* question)
{
    depot_pairs pairs;
    if (!depot_parse_query(question->query, &pairs)) return depot_answer_failure(400, "Bad Request");
    std::string action = depot_value(pairs, "action");
    if (action == "login") return depot_answer_login(opened, pairs, question->peer);
    if (action == "check") return depot_answer_auth(200, "OK", opened->settings.latest_version);
    if (action == "install") return depot_answer_install(opened, pairs, question->peer);
    for (const char* beam : depot_beam_actions)
        if (action == beam) return depot_answer_auth(501, "Not Implemented", "not implemented");
    return depot_answer_failure(400, "Bad Request");
}

// Whether the depot user's Basic credentials match the stored ones.
enum class depot_user_check { accepted, refused, absent, unavailable };

// The password is checked against its slow hash once; a good check is remembered for a while, so
// the three downloads of an installation cost one slow hash between them. A peer whose last
// failure is recent is refused without a check: a flood of guesses costs almost nothing.
depot_user_check depot_depot_user_accepted(depot* opened, const char* authorization, const char* peer)
{
    if (authorization == nullptr) return depot_user_check::absent;
    char user[depot_credential_area];
    char password[depot_credential_area];
    if (rest_basic_credentials(authorization, user, sizeof user, password, sizeof password) != 1)
        return depot_user_check::refused;
    std::string secret = password;
    OPENSSL_cleanse(password, sizeof password);
    std::string name;
    std::string hash;
    std::string web_hash;
    int found = depot_database_depot_user(opened->database, &name, &hash, &web_hash);
    if (found == depot_database_failed) {
        depot_forget(secret);
        return depot_user_check::unavailable;
    }
    depot_user_check check = depot_user_check::refused;
    std::string who = peer != nullptr ? peer : "";
    if (found == depot_database_done && depot_guard_remembers(opened->guard, user, secret, hash)) {
        check = depot_user_check::accepted;
    } else if (!depot_guard_may_check(opened->guard, who, depot_credential::password)) {
        check = depot_user_check::refused;
    } else if (found == depot_database_done) {
        // The hash is checked even for a wrong user name, so that the name costs the same.
        bool matched = depot_verify_secret(secret, hash);
        if (matched && depot_same_text(user, name)) {
            check = depot_user_check::accepted;
            depot_guard_remember(opened->guard, user, secret, hash);
        }
    } else {
        depot_verify_nothing(secret, depot_hash_like(opened->settings.hash_iterations));
    }
    depot_forget(secret);
    if (check == depot_user_check::accepted) depot_guard_succeeded(opened->guard, who, depot_credential::password);
    return check;
}

depot_answer* depot_answer_file(const std::string& path)
{
    std::error_code failure;
    if (!std::filesystem::is_regular_file(path, failure)) return depot_answer_failure(404, "Not Found");
    std::uintmax_t size = std::filesystem::file_size(path, failure);
    if (failure) return depot_answer_failure(404, "Not Found");
    bool package = path.size() > 5 && path.compare(path.size() - 5, 5, ".json") == 0;
    depot_answer* answer = depot_answer_make(200, "OK", package ? depot_json_type : "application/octet-stream", "");
    if (answer == nullptr) return nullptr;
    answer->file = allocate_string(path.c_str());
    answer->length = static_cast<long long>(size);
    if (answer->file == nullptr) return depot_answer_release(answer);
    return answer;
}

// A name is decoded first, so that an encoded "/" or ".." is judged like a plain one.
depot_answer* depot_answer_stored(const std::string& directory, const std::string& encoded)
{
    std::string name;
    if (!depot_percent_decode(encoded, &name) || encoded.find('+') != std::string::npos || !depot_name_is_safe(name))
        return depot_answer_failure(404, "Not Found");
    return depot_answer_file(directory + "/" + name);
}

// A package with a gzip copy beside it (publish made one) goes compressed to a client that takes
// gzip. The copy is a file of its own, so ranges and validators apply to it as sent, and its ETag
// (size and time) differs from the package's: publish keeps only a copy smaller than the package.
depot_answer* depot_answer_package_file(const std::string& directory, const std::string& encoded,
                                        const char* accept_encoding)
{
    depot_answer* answer = depot_answer_stored(directory, encoded);
    if (answer == nullptr || answer->file == nullptr) return answer;
    std::string compressed = std::string(answer->file) + ".gz";
    std::error_code failure;
    if (!std::filesystem::is_regular_file(compressed, failure)) return answer;
    answer->varies = true;
    if (!depot_accepts_gzip(accept_encoding)) return answer;
    std::uintmax_t size = std::filesystem::file_size(compressed, failure);
    char* file = failure ? nullptr : allocate_string(compressed.c_str());
    char* encoding = file != nullptr ? allocate_string("gzip") : nullptr;
    if (encoding == nullptr) {
        liberate(file);
        return answer;
    }
    liberate(answer->file);
    answer->file = file;
    answer->encoding = encoding;
    answer->length = static_cast<long long>(size);
    return answer;
}

depot_answer* depot_answer_package(depot* opened, const depot_question* question)
{
    depot_user_check check = depot_depot_user_accepted(opened, question->authorization, question->peer);
    if (check == depot_user_check::unavailable) return depot_answer_failure(503, "Service Unavailable");
    // No credentials at all is the first step of a challenge, not a failed guess.
    if (check == depot_user_check::absent) return depot_answer_unauthorised();
    if (check != depot_user_check::accepted)
        return depot_answer_delayed(opened, question->peer, depot_credential::password, depot_answer_unauthorised());
    // The release is fixed here, once: the file named in the answer never changes afterwards.
    std::string encoded = question->path + std::strlen(depot_package_prefix);
    std::string release = depot_current_release(opened->directory);
    bool signature = encoded.size() > 4 && encoded.compare(encoded.size() - 4, 4, ".sig") == 0;
    const char* accepted = signature ? nullptr : question->accept_encoding;
    if (release.empty()) return depot_answer_package_file(opened->directory + "/current", encoded, accepted);
    std::string package = signature ? encoded.substr(0, encoded.size() - 4) : encoded;
    std::string paired = depot_guard_pair_release(opened->guard, question->peer != nullptr ? question->peer : "",
                                                  package, signature, release);
    std::error_code missing;
    // A release removed since (gc keeps a few) leaves only current to answer from.
    if (paired != release && !std::filesystem::is_directory(paired, missing)) paired = release;
    return depot_answer_package_file(paired, encoded, accepted);
}

// For a load balancer or a monitor: whether this process's database answers and current names a
// release. No secret and no count is in it.
depot_answer* depot_answer_health(depot* opened)
{
    std::string name;
    std::string hash;
    std::string web_hash;
    if (depot_database_depot_user(opened->database, &name, &hash, &web_hash) == depot_database_failed)
        return depot_answer_make(503, "Service Unavailable", "text/plain", "database unavailable\n");
    if (depot_current_release(opened->directory).empty())
        return depot_answer_make(503, "Service Unavailable", "text/plain", "no current release\n");
    return depot_answer_make(200, "OK", "text/plain", "ok\n");
}

}  // namespace

depot_answer* depot_answer_question(depot* opened, const depot_question* question)
{
    if (question == nullptr || question->path == nullptr || question->method == nullptr)
        return depot_answer_failure(400, "Bad Request");
    if (std::strcmp(question->method, "GET") != 0) return depot_answer_failure(405, "Method Not Allowed");
    const char* path = question->path;
    if (std::strcmp(path, depot_service_path) == 0) return depot_answer_service(opened, question);
    if (std::strcmp(path, depot_health_path) == 0) return depot_answer_health(opened);
    if (std::strncmp(path, depot_package_prefix, std::strlen(depot_package_prefix)) == 0)
        return depot_answer_package(opened, question);
    if (std::strncmp(path, depot_tool_prefix, std::strlen(depot_tool_prefix)) == 0)
        return depot_answer_stored(opened->directory + "/files", std::string(path + 1));
    return depot_answer_failure(404, "Not Found");
}

bool depot_accepts_gzip(const char* accept_encoding)
{
    if (accept_encoding == nullptr) return false;
    std::string list = accept_encoding;
    bool gzip_named = false;
    bool gzip_weighted = false;
    bool any_weighted = false;
    std::size_t at = 0;
    while (at <= list.size()) {
        std::size_t end = std::min(list.find(',', at), list.size());
        std::string item = list.substr(at, end - at);
        at = end + 1;
        std::size_t semicolon = std::min(item.find(';'), item.size());
        std::string coding = item.substr(0, semicolon);
        coding.erase(0, coding.find_first_not_of(" \t"));
        coding.erase(coding.find_last_not_of(" \t") + 1);
        if (coding.empty()) continue;
        // A weight of zero (q=0, q=0.0, q=0.000) refuses the coding; one that cannot be read is
        // taken as a refusal too, rather than a guess.
        bool weighted = true;
        std::string parameters = item.substr(semicolon);
        for (std::size_t next = 0; next < parameters.size();) {
            std::size_t stop = std::min(parameters.find(';', next + 1), parameters.size());
            std::string parameter = parameters.substr(next + 1, stop - next - 1);
            next = stop;
            parameter.erase(0, parameter.find_first_not_of(" \t"));
            parameter.erase(parameter.find_last_not_of(" \t") + 1);
            if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') || parameter[1] != '=') continue;
            std::string weight = parameter.substr(2);
            bool readable = !weight.empty() && weight.size() <= 5 && (weight[0] == '0' || weight[0] == '1') &&
                            (weight.size() == 1 || weight[1] == '.') &&
                            weight.find_first_not_of("0123456789", 2) == std::string::npos;
            weighted = readable && weight.find_first_not_of("0.") != std::string::npos;
        }
        if (text_equal_nocase(coding.c_str(), "gzip") || text_equal_nocase(coding.c_str(), "x-gzip")) {
            gzip_named = true;
            gzip_weighted = gzip_weighted || weighted;
        } else if (coding == "*") {
            any_weighted = weighted;
        }
    }
    return gzip_named ? gzip_weighted : any_weighted;
}

depot_answer* depot_answer_busy() { return depot_answer_failure(503, "Service Unavailable"); }

depot_answer* depot_answer_release(depot_answer* answer)
{
    if (answer == nullptr) return nullptr;
    liberate(answer->reason);
    liberate(answer->content_type);
    liberate(answer->text);
    liberate(answer->file);
    liberate(answer->authenticate);
    liberate(answer->encoding);
    return liberate(answer);
}
