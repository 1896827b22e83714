// The request log: one line per request with what an operator needs and no secret. Query values
// (API keys among them) are left out; only their keys are shown.
#include "depot/depot.h"
#include "depot/depot_internal.h"

#include <ctime>

namespace {

constexpr std::size_t depot_log_path_limit = 512;

// Request text is shown as printable ASCII only, so that no request can write a line of its own.
std::string depot_printable(const std::string& text)
{
    std::string shown;
    for (char c : text.substr(0, depot_log_path_limit)) {
        auto byte = static_cast<unsigned char>(c);
        shown.push_back(byte > 0x20 && byte < 0x7f ? c : '?');
    }
    if (text.size() > depot_log_path_limit) shown += "...";
    return shown;
}

std::string depot_query_keys(const char* query)
{
    std::string keys;
    for (const std::string& pair : depot_query_parts(query)) {
        std::size_t equals = pair.find('=');
        if (!keys.empty()) keys += "&";
        keys += equals == std::string::npos ? pair : pair.substr(0, equals + 1);
    }
    return keys;
}

}  // namespace

std::string depot_log_line(const depot_question* question, int status, long long bytes)
{
    std::string path = question->path != nullptr ? question->path : "";
    if (question->query != nullptr) path.append("?").append(depot_query_keys(question->query));
    return depot_time_text(std::time(nullptr)) + " " + depot_printable(question->peer != nullptr ? question->peer : "-") +
           " " + depot_printable(question->method != nullptr ? question->method : "-") + " " +
           depot_printable(path) + " " + std::to_string(status) + " " + std::to_string(bytes);
}
