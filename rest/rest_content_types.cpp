// The two media-type tables: body-file extension by received Content-Type, and the Content-Type
// sent for a file by its extension. Both compare exactly, so "application/json; charset=utf-8" is "tmp".
#include "rest/rest.h"

#include <cstring>

namespace {

struct rest_type_row {
    const char* key;
    const char* answer;
};

constexpr rest_type_row rest_extension_rows[] = {
    {"text/html", "html"},      {"application/html", "html"},      {"x-application/html", "html"},
    {"text/json", "json"},      {"application/json", "json"},      {"application/json+occi", "json"},
    {"application/json:occi", "json"},                             {"x-application/json", "json"},
    {"text/xml", "xml"},        {"application/xml", "xml"},        {"x-application/xml", "xml"},
    {"text/php", "php"},        {"application/php", "php"},        {"x-application/php", "php"},
    {"text/occi", "occi"},      {"application/occi", "occi"},      {"x-application/occi", "occi"},
    {"text/plain", "txt"},      {"application/text", "txt"},       {"x-application/text", "txt"},
};

constexpr rest_type_row rest_media_rows[] = {
    {".xml", "application/xml"},
    {".js", "application/javascript"},
    {".css", "text/css"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".json", "application/json"},
    {".occi", "text/occi"},
    {".txt", "text/plain"},
    {".gif", "image/gif"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".png", "image/png"},
};

template <std::size_t rows> const char* rest_look_up(const rest_type_row (&table)[rows], const char* key)
{
    for (const rest_type_row& row : table)
        if (std::strcmp(row.key, key) == 0) return row.answer;
    return nullptr;
}

}  // namespace

const char* rest_content_extension(const char* content_type)
{
    if (content_type == nullptr) return "tmp";
    const char* extension = rest_look_up(rest_extension_rows, content_type);
    return extension != nullptr ? extension : "tmp";
}

const char* rest_media_type(const char* file_name)
{
    if (file_name == nullptr) return nullptr;
    const char* dot = std::strrchr(file_name, '.');
    return dot != nullptr ? rest_look_up(rest_media_rows, dot) : nullptr;
}

rest_request* rest_content_type(rest_request* request, const char* file_name)
{
    if (request == nullptr || file_name == nullptr) return request;
    if (rest_resolve_header(request->first_header, "Content-Type") != nullptr) return request;
    const char* media_type = rest_media_type(file_name);
    if (media_type != nullptr) rest_request_header(request, "Content-Type", media_type);
    return request;
}
