// registrations: the recorded installations, one JSON object per line, oldest first. Every value is
// written as a JSON string, so whatever a request carried stays text.
#include "depot/depot.h"
#include "depot/depot_database.h"
#include "depot/depot_internal.h"

#include "json/json.h"

#include <cstdio>
#include <cstring>

namespace {

// Lists the depot's recorded registrations on standard output. The command reads its arguments,
// opens the depot and lets the database call the printing function once per record, so lines go
// out as they are visited. The outcome is judged after the depot is closed.
const char depot_registrations_help[] =
    "usage: ostrel-depot registrations DIR [--since YYYY-MM-DD]\n"
    "Prints the recorded registrations, one JSON object per line (time, peer, account, product,\n"
    "nature, system, database, hostname, domain), oldest first; with --since only those of that day\n"
    "(UTC) and later.\n";

// Checks only the form, ten characters with dashes at 4 and 7 and digits elsewhere; whether the
// month or day exists is not tested. The length test has to come first, as it makes the fixed
// indexes valid.
bool depot_is_day(const std::string& text)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t index : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[index] < '0' || text[index] > '9') return false;
    return true;
}

bool depot_print_registration(void*, const depot_registration& registration)
{
    // The order here is the order of the members in the output. The pointers borrow from the
    // registration, so no text is copied.
    const std::pair<const char*, const std::string*> members[] = {
        {"time", &registration.time},         {"peer", &registration.peer},         {"account", &registration.account},
        {"product", &registration.product},   {"nature", &registration.nature},     {"system", &registration.system},
        {"database", &registration.database}, {"hostname", &registration.hostname}, {"domain", &registration.domain},
    };
    std::fputc('{', stdout);
    for (const auto& member : members) {
        // Compares pointers, not text: only the first entry matches itself, so a comma goes before
        // each of the others.
        if (member.first != members[0].first) std::fputc(',', stdout);
        json_write_text(stdout, member.first);
        std::fputc(':', stdout);
        json_write_text(stdout, member.second->c_str());
    }
    std::fputs("}\n", stdout);
    // True asks the database for the next record.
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
            // Steps over the day, so the loop does not take it for the directory.
            since = argument_list[++index];
        } else if (directory.empty() && !word.empty() && word[0] != '-') {
            directory = word;
        } else {
            // Also reached by a second directory, an empty word or an unknown option.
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
    // The text is taken before depot_close, since the database it comes from belongs to the opened
    // depot.
    if (listed != depot_database_done) problem = depot_database_problem(opened->database);
    depot_close(opened);
    // Lines printed before a failure are pushed out ahead of the complaint; they stay printed
    // although the command then reports failure.
    std::fflush(stdout);
    if (listed != depot_database_done) {
        depot_complain("registrations: " + problem);
        return depot_exit_failure;
    }
    return depot_exit_ok;
}
