// Helpers shared by the files of the depot module. Nothing outside depot/ includes this header.
#pragma once

#include <ctime>
#include <string>
#include <utility>
#include <vector>

// Longest query value the service takes; longer ones are refused rather than cut.
constexpr std::size_t depot_value_limit = 1024;

// "YYYY-MM-DDTHH:MM:SSZ" of a time in seconds since 1970, UTC.
std::string depot_time_text(std::time_t time);
// Percent-decoding of one query key or value ("+" is a blank, as forms send it); false when a "%"
// is not followed by two hexadecimal digits or the text decodes to a NUL byte.
bool depot_percent_decode(const std::string& text, std::string* decoded);
// The query's pairs in order, decoded; false when the query is malformed or a value is too long.
bool depot_parse_query(const char* query, std::vector<std::pair<std::string, std::string>>* pairs);
// The non-empty "key=value" parts of a query, in order, still encoded.
std::vector<std::string> depot_query_parts(const char* query);
// The value of the first pair with this key, or null.
const std::string* depot_query_value(const std::vector<std::pair<std::string, std::string>>& pairs, const char* key);

// One line on standard error: "ostrel-depot: " and the text. Never given a secret.
void depot_complain(const std::string& text);
// Usage problems: the line, then exit status 2.
int depot_misuse(const std::string& text);
// True when the argument asks for the command's help.
bool depot_wants_help(int argument_count, char** argument_list);

// Writes a whole file with the given permission bits (created or replaced); false on failure.
bool depot_write_file(const std::string& path, const std::string& content, unsigned mode);

// A new random UUID text for names of temporary files and releases, or "" when none can be made.
std::string depot_new_uuid();

// Releases of current/: DIR/current is a link to one directory below DIR/releases, replaced in one
// rename by each publish.
// The absolute path of the release current points to, or "" when there is none.
std::string depot_current_release(const std::string& directory);
// Makes releases/ and current (a link to an empty first release, or to the plain current/ directory
// of an older depot, moved there); false with the reason.
bool depot_release_prepare(const std::string& directory, std::string* problem);
// A new hidden release directory holding the files of the current one (as hard links), for the
// publish to add to; its path goes to staging.
bool depot_release_begin(const std::string& directory, std::string* staging, std::string* problem);
// Writes the staged release to the disk, gives it its name and points current at it.
bool depot_release_finish(const std::string& directory, const std::string& staging, std::string* problem);
// Removes what interrupted publishes left (staged releases, links, releases never shown) and all but
// the last few older releases; the number of entries removed.
int depot_release_collect(const std::string& directory);

// The steps of a publish after which a crash leaves a distinct state.
enum class depot_publish_step : int { staged = 1, copied, signed_in, release_made, link_made, linked };
// Ends the process at once at this step when the environment asks for it (the tests' crash).
void depot_publish_stop_point(depot_publish_step step);

// Signs a file staged below the depot and gives it and its signature (target + ".sig") their public
// names, signature first, each by one rename; false with the reason.
bool depot_sign_and_show(const std::string& directory, const std::string& staged, const std::string& target,
                         std::string* problem);
// Writes the gzip copy of a package staged in a new release beside it (package + ".gz"), on the disk,
// in place of the previous release's copy; none when it would not be smaller. False with the reason.
bool depot_stage_gzip(const std::string& package, std::string* problem);
// A version as publish-tool takes it: decimal numbers separated by single dots ("1.2.0").
bool depot_version_is_valid(const std::string& version);
// Writes and signs files/ostrel-SYSTEM.manifest for the program published there; false with the reason.
bool depot_publish_manifest(const std::string& directory, const std::string& system, const std::string& version,
                            std::string* problem);
