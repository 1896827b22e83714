// registrations: the recorded installations, one JSON object per line, oldest first. Every value is
// written as a JSON string, so whatever a request carried stays text.
#include "depot/depot.h"
#include "depot/depot_database.h"
#include "depot/depot_internal.h"

#include "json/json.h"

#include <cstdio>
#include <cstring>

namespace {

const char depot_registrations_help[] =
    "usage: ostrel-depot registrations DIR [--since YYYY-MM-DD]\n"
    "Prints the recorded registrations, one JSON object per line (time, peer, account, product,\n"
    "nature, system, database, hostname, domain), oldest first; with --since only those of that day\n"
    "(UTC) and later.\n";

bool depot_is_day(const std::string& text)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t index : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[index] < '0' || text[index] > '9') return false;
    return true;
}

// Length of the well-formed UTF-8 sequence at text (1 to 4), or 0: overlong forms, surrogates and
// code points past U+10FFFF are not well-formed.
std::size_t depot_utf8_sequence(const unsigned char* text)
{
    unsigned char lead = text[0];
    if (lead < 0x80) return 1;
    std::size_t length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
    if (length == 0) return 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
    if (text[1] < low || text[1] > high) return 0;
    for (std::size_t index = 2; index < length; index++)
        if (text[index] < 0x80 || text[index] > 0xbf) return 0;
    return length;
}

// A JSON string of stored request text: well-formed UTF-8 passes through as it is, each byte that
// starts no well-formed sequence becomes U+FFFD (and nothing after it is lost), controls, quotes and
// backslashes are escaped.
void depot_write_text(const std::string& value)
{
    std::string out = "\"";
    const auto* text = reinterpret_cast<const unsigned char*>(value.c_str());
    for (std::size_t at = 0; at < value.size();) {
        unsigned char c = text[at];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            at++;
        } else if (c < 0x20 || c == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
            at++;
        } else if (std::size_t length = depot_utf8_sequence(text + at); length != 0) {
            out.append(value, at, length);
            at += length;
        } else {
            out += "\xef\xbf\xbd";
            at++;
        }
    }
    out += '"';
    std::fputs(out.c_str(), stdout);
}

bool depot_print_registration(void*, const depot_registration& registration)
{
    const std::pair<const char*, const std::string*> members[] = {
        {"time", &registration.time},         {"peer", &registration.peer},         {"account", &registration.account},
        {"product", &registration.product},   {"nature", &registration.nature},     {"system", &registration.system},
        {"database", &registration.database}, {"hostname", &registration.hostname}, {"domain", &registration.domain},
    };
    std::fputc('{', stdout);
    for (const auto& member : members) {
        if (member.first != members[0].first) std::fputc(',', stdout);
        json_write_text(stdout, member.first, false);
        std::fputc(':', stdout);
        depot_write_text(*member.second);
    }
    std::fputs("}\n", stdout);
    return true;
}

}  // namespace

int depot_registrations_command(int argument_count, char** argument_list)
{
    if (depot_wants_help(argument_count, argument_list)) {
        std::fputs(depot_registrations_help, stdout);
        return depot_exit_ok;
    }
    std::string directory;
    std::string since;
    for (int index = 1; index < argument_count; index++) {
        std::string word = argument_list[index];
        if (word == "--since") {
            if (index + 1 >= argument_count || !depot_is_day(argument_list[index + 1]))
                return depot_misuse("registrations: --since takes a day as YYYY-MM-DD");
            since = argument_list[++index];
        } else if (directory.empty() && !word.empty() && word[0] != '-') {
            directory = word;
        } else {
            return depot_misuse("usage: ostrel-depot registrations DIR [--since YYYY-MM-DD]");
        }
    }
    if (directory.empty()) return depot_misuse("usage: ostrel-depot registrations DIR [--since YYYY-MM-DD]");
    std::string problem;
    depot* opened = depot_open(directory, &problem);
    if (opened == nullptr) {
        depot_complain("registrations: " + problem);
        return depot_exit_failure;
    }
    int listed = depot_database_registrations(opened->database, since, depot_print_registration, nullptr);
    if (listed != depot_database_done) problem = depot_database_problem(opened->database);
    depot_close(opened);
    std::fflush(stdout);
    if (listed != depot_database_done) {
        depot_complain("registrations: " + problem);
        return depot_exit_failure;
    }
    return depot_exit_ok;
}
