// Response records: allocation, release, headers, status and body, and file responses of the server.
// Dropping a response also removes its body file unless the answer was a failure or debugging is on.
#include "foundation/bounded_text.h"
#include "foundation/diagnostics.h"
#include "foundation/memory.h"
#include "platform/platform.h"
#include "rest/rest.h"
#include "rest/rest_client_internal.h"
#include "rest/rest_list.h"

#include <string>

namespace {

// Builds response records, frees them at one of three depths, and fills one in to serve a file.
// Liberating frees memory only, dropping may also delete the body file, and discarding deletes it
// whatever the status. The body kind decides whether a file may be deleted at all, so it must be
// set together with the body.
constexpr std::size_t rest_number_area = 32;
// Bodies of failure answers stay on disk for whoever looks into the failure.
constexpr int rest_first_failure_status = 400;

}  // namespace

rest_response* rest_allocate_response()
{
    return static_cast<rest_response*>(allocate(sizeof(rest_response), "unknown"));
}

// Frees the attached request too, so that request must not be used or freed separately afterwards.
rest_response* rest_liberate_response(rest_response* response)
{
    if (response == nullptr) return nullptr;
    rest_liberate_headers(response->first_header);
    response->request = rest_liberate_request(response->request);
    response->version = liberate(response->version);
    response->reason = liberate(response->reason);
    response->body = liberate(response->body);
    return liberate(response);
}

rest_response* rest_drop_response(rest_response* response)
{
    if (response == nullptr) return nullptr;
    bool has_file = response->body_kind == rest_body_file && response->body != nullptr;
    // The name and status are copied out first, because the file is removed only after the record
    // that held them is gone.
    std::string file_name = has_file ? response->body : "";
    int status = response->status;
    response->request = rest_liberate_request(response->request);
    rest_liberate_response(response);
    if (check_keep_bodies() == 0 && has_file && status < rest_first_failure_status)
        platform_remove_file(file_name.c_str());
    return nullptr;
}

// For a response whose file is of no further use. With status 404 the drop leaves the body file in
// place and the removal here deletes it; with 200 the drop has already tried. Keeping bodies for
// debugging still overrides both.
rest_response* rest_discard_response(rest_response* response)
{
    if (response == nullptr) return nullptr;
    bool has_file = response->body_kind == rest_body_file && response->body != nullptr;
    std::string file_name = has_file ? response->body : "";
    rest_drop_response(response);
    if (check_keep_bodies() == 0 && has_file) platform_remove_file(file_name.c_str());
    return nullptr;
}

// Sets no owner on the header, unlike its request counterpart.
rest_header* rest_response_header(rest_response* response, const char* name, const char* value)
{
    if (response == nullptr) return nullptr;
    return rest_append_header(response, rest_create_header(name, value));
}

rest_header* rest_response_new_header(rest_response* response)
{
    if (response == nullptr) return nullptr;
    return rest_append_header(response, rest_blank_header());
}

rest_response* rest_response_body(rest_response* response, char* body, int body_kind)
{
    if (response == nullptr) return nullptr;
    response->body = body;
    response->body_kind = body_kind;
    return response;
}

rest_response* rest_response_status(rest_response* response, int status, const char* reason)
{
    if (response == nullptr) return nullptr;
    // Copying before the old reason is released lets the caller pass that same text, and a failed
    // copy leaves the old status and reason together.
    char* copy = allocate_string(reason);
    if (copy == nullptr) return response;
    response->reason = liberate(response->reason);
    response->reason = copy;
    response->status = status;
    return response;
}

// Creates the response when given none. Without a file name or a readable size, the answer is
// still 200 with its Content-Type, but no length or body is added.
rest_response* rest_file_response(rest_response* response, const char* file_name, const char* content_type)
{
    if (response == nullptr) response = rest_allocate_response();
    if (response == nullptr) return nullptr;
    rest_response_status(response, 200, "OK");
    if (response->version == nullptr) response->version = allocate_string("HTTP/1.1");
    rest_response_header(response, "Content-Type", content_type);
    if (file_name == nullptr) return response;
    std::int64_t size = platform_file_size(file_name);
    if (size < 0) return response;
    char text[rest_number_area];
    text_format(text, sizeof text, "%llu", static_cast<unsigned long long>(size));
    rest_response_header(response, "Content-Length", text);
    char* body = allocate_string(file_name);
    if (body == nullptr) return response;
    // rest_response_body only overwrites the pointer, so the earlier body is released first.
    response->body = liberate(response->body);
    // This kind differs from rest_body_file, which is what keeps a served file from being deleted
    // when the response is dropped or discarded.
    rest_response_body(response, body, rest_body_kept_file);
    return response;
}
