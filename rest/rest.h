// HTTP library: message records, body files, transfer and client requests.
// URLs and endpoints, headers, requests, responses and the codecs and tables that messages need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// ---------------------------------------------------------------------------------------------
// Message records. Every text a record holds is its own (allocate_string), released with it.

struct rest_request;
struct rest_channel;

struct rest_header {
    rest_header* previous;
    rest_header* next;
    rest_request* owner;  // set when a request's own operations append the header; read by rest_drop_header
    char* name;
    char* value;
};

// Body kinds of requests and responses.
constexpr int rest_body_file = 0;  // the body field names a file
constexpr int rest_body_text = 1;  // the body field is the body itself

struct rest_request {
    rest_header* first_header;
    rest_header* last_header;
    char* method;
    char* target;
    char* parameters;
    char* version;
    int body_kind;
    int port;
    char* body;
    char* host;
    rest_channel* channel;  // not owned
};

struct rest_response {
    rest_header* first_header;
    rest_header* last_header;
    rest_request* request;  // owned, released with the response
    int status;
    char* version;
    char* reason;
    int body_kind;
    char* body;
};

// Headers. List operations given a null list or record do nothing and return null or their input.
rest_header* rest_create_header(const char* name, const char* value);
rest_header* rest_liberate_header(rest_header* header);
int rest_liberate_headers(rest_header* first);
rest_header* rest_duplicate_headers(rest_header* first);
rest_header* rest_resolve_header(rest_header* first, const char* name);
rest_header* rest_prefix_header(rest_header* head, const char* name, const char* value);
// Links the new header right after the given one; whatever followed it follows the new header.
rest_header* rest_postfix_header(rest_header* header, const char* name, const char* value);
// Appends text (an allocated text the call always takes over) to the header's value.
rest_header* rest_extend_header(rest_header* header, char* text);
// Unlinks an owned header from its request and releases it (null); an unowned one comes back as is.
rest_header* rest_drop_header(rest_header* header);

// Requests.
rest_request* rest_allocate_request();
rest_request* rest_liberate_request(rest_request* request);
rest_header* rest_request_new_header(rest_request* request);
rest_header* rest_request_header(rest_request* request, const char* name, const char* value);
// Stores the body pointer itself; a body held before is not released (detach it first).
rest_request* rest_request_body(rest_request* request, char* body, int body_kind);
rest_request* rest_content_length(rest_request* request, const char* file_name);
rest_request* rest_content_type(rest_request* request, const char* file_name);

// Responses.
rest_response* rest_allocate_response();
rest_response* rest_liberate_response(rest_response* response);
rest_response* rest_drop_response(rest_response* response);
rest_header* rest_response_header(rest_response* response, const char* name, const char* value);
rest_header* rest_response_new_header(rest_response* response);
// Stores the body pointer itself; a body held before is not released (detach it first).
rest_response* rest_response_body(rest_response* response, char* body, int body_kind);
rest_response* rest_response_status(rest_response* response, int status, const char* reason);
rest_response* rest_failure_response(rest_response* response, int status, const char* message);
rest_response* rest_file_response(rest_response* response, const char* file_name, const char* content_type);

// Texts, names and tables.
int rest_usable_text(const char* text);
const char* rest_content_extension(const char* content_type);
// A new UUID as 36 lower-case hexadecimal characters with hyphens (allocated text), or null.
char* rest_uuid();
// "rest/" + UUID + "." + extension ("tmp" when null), allocated; null when memory runs out.
char* rest_temporary_name(const char* extension);

// Base64. The encoder writes nothing but an empty text and answers -1 when the area is too small.
constexpr int rest_base64_malformed = 510;
constexpr int rest_base64_too_long = 511;  // the decoded bytes did not all fit in the output area
int rest_base64_encode(char* output, std::size_t capacity, const void* input, std::size_t length);
int rest_base64_decode(char* text, unsigned char* output, std::size_t capacity, std::size_t* count);

// Basic authentication. User, colon and password together hold at most 1023 characters.
constexpr std::size_t rest_basic_area = 1024;
char* rest_basic_authorization(const char* user, const char* password);
rest_header* rest_basic_header(const char* user, const char* password);
// 1 with both buffers filled; 0 when the value is no Basic value or a part does not fit its buffer.
int rest_basic_credentials(const char* value, char* user, std::size_t user_capacity, char* password,
                           std::size_t password_capacity);

// HTTP dates and failure pages.
rest_header* rest_date_header(rest_response* response, const char* name, std::time_t time);
char* rest_failure_page(int status, const char* message);

// ---------------------------------------------------------------------------------------------
// URLs and endpoints.

struct rest_url {
    char* scheme;
    char* host;
    std::uint32_t port;  // 0: not given
    char* path;
};

constexpr std::size_t rest_url_area = 8192;

rest_url* rest_allocate_url();
rest_url* rest_analyse_url(const char* text);
rest_url* rest_validate_url(rest_url* url);
rest_url* rest_liberate_url(rest_url* url);
rest_url* rest_proxy_url(const char* text);
char* rest_url_text(const rest_url* url, const char* suffix);
char* rest_url_service(const rest_url* url);
char* rest_url_site(const rest_url* url);
char* rest_url_address(const rest_url* url);
char* rest_url_with_scheme(char* text, const char* scheme);
const char* rest_default_scheme();
// The buffer, or null (buffer left empty) when the result does not fit in capacity bytes.
char* rest_absolute_url(char* buffer, std::size_t capacity, const char* text);
