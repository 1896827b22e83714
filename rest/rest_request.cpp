// Request records: allocation, release, their header list and the body they carry.
// A request owns every text it holds; the channel it arrived on belongs to the server.
#include "foundation/bounded_text.h"
#include "foundation/memory.h"
#include "platform/platform.h"
#include "rest/rest.h"
#include "rest/rest_list.h"

namespace {

// Builds a request record piece by piece and frees it as a whole. Headers go through the shared
// list functions and get the request as their owner, while a body is attached as a bare pointer
// with a kind beside it. The functions that take a request answer null for a null one, so a failed
// allocation can be passed along.
constexpr std::size_t rest_number_area = 32;

}  // namespace

rest_request* rest_allocate_request()
{
    return static_cast<rest_request*>(allocate(sizeof(rest_request), "unknown"));
}

// Headers and texts go before the record, since their pointers are read from it. A file named by
// body stays on disk.
rest_request* rest_liberate_request(rest_request* request)
{
    if (request == nullptr) return nullptr;
    rest_liberate_headers(request->first_header);
    request->method = liberate(request->method);
    request->target = liberate(request->target);
    request->parameters = liberate(request->parameters);
    request->version = liberate(request->version);
    request->body = liberate(request->body);
    request->host = liberate(request->host);
    return liberate(request);
}

rest_header* rest_request_new_header(rest_request* request)
{
    if (request == nullptr) return nullptr;
    rest_header* header = rest_append_header(request, rest_blank_header());
    if (header != nullptr) header->owner = request;
    return header;
}

rest_header* rest_request_header(rest_request* request, const char* name, const char* value)
{
    if (request == nullptr) return nullptr;
    rest_header* header = rest_create_header(name, value);
    if (header == nullptr) return nullptr;
    header->owner = request;
    return rest_append_header(request, header);
}

// Stores the pointer without copying, so body must be memory that liberate can free later.
rest_request* rest_request_body(rest_request* request, char* body, int body_kind)
{
    if (request == nullptr) return nullptr;
    request->body = body;
    request->body_kind = body_kind;
    return request;
}

// A Content-Length already present wins, and a negative size adds none. A file of 1234 bytes gives
// the text "1234"; the body itself is not attached here.
rest_request* rest_content_length(rest_request* request, const char* file_name)
{
    if (request == nullptr || file_name == nullptr) return request;
    if (rest_resolve_header(request->first_header, "Content-Length") != nullptr) return request;
    std::int64_t size = platform_file_size(file_name);
    if (size < 0) return request;
    char text[rest_number_area];
    text_format(text, sizeof text, "%llu", static_cast<unsigned long long>(size));
    rest_request_header(request, "Content-Length", text);
    return request;
}
