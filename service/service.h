// Requests to the maker's service and to the package depot: the login, check and install requests
// with their JSON answers, the beam actions, the external downloader of the proxy path, and the
// plain GETs of depot files. Every request runs from the current directory, whose "rest" directory
// receives body and answer files and whose security\tls.xml (named by tls_file) configures TLS.
#pragma once

#include <cstddef>

struct rest_header;
struct rest_response;

// Set by --proxy: login, check and install go through the external downloader (wget).
extern int service_proxy;

// Codes of service_check when it gives no answer (any other code is the HTTP status of the answer).
constexpr int service_code_no_accept_header = 600;
constexpr int service_code_no_response = 601;
constexpr int service_code_no_body = 602;
// The request did not fit its URL area and was not sent.
constexpr int service_code_too_long = 414;

// Work areas of the requests: parameter text and URL.
constexpr std::size_t service_parameter_area = 1024;
constexpr std::size_t service_url_area = 4096;
constexpr std::size_t service_install_parameter_area = 4096;
constexpr std::size_t service_install_url_area = 8192;
constexpr std::size_t service_beam_url_area = 4096;

// The service endpoint "https://<service_host>/yst/api.php" into area; false when no service host is
// set or it does not fit.
bool service_endpoint(char* area, std::size_t capacity);
// Appends "&<key>=" and the value to the text in area, every byte but the unreserved ones (letters,
// digits, "-", ".", "_", "~") percent-encoded, so no value can add, cut or end parameters. A null value
// reads as empty. False when it does not fit; the area then holds no usable text.
bool service_append_parameter(char* area, std::size_t capacity, const char* key, const char* value);

// The three requests; each answer text is allocated and owned by the caller, null when none.
char* service_login(const char* user, const char* secret);
char* service_check(const char* account, const char* product, const char* version, const char* stamp, int* code);
char* service_install(const char* product, const char* nature, const char* system, const char* database,
                      const char* account, const char* hostname, const char* domain);

// The text of member "auth" of the JSON document in the file (copied), or null. Removes the file and
// drops the response (when given) in every case.
char* service_read_answer(const char* file, rest_response* response);
// Runs wget from an argument vector with the URL on its standard input (so it never shows in the
// process list), the answer file as its output document and the service's certificate checked
// against trust_file. The answer file name, or null when wget could not be run.
const char* service_download(const char* url, const char* answer_file);
// A new "Accept: application/json" header, or null.
rest_header* service_accept_header();
// Removes the file when a name is given; quietly, since no step of the user's is involved.
void service_remove_file(const char* file);

// The program name of a beam action: letters lower-cased, digits, "-" and "_" kept, anything else
// "-"; cut to what output holds (capacity bytes, terminating zero included). Returns output.
char* service_program_name(char* output, std::size_t capacity, const char* name);
// Completes the beam URL in area with account, template, program, domain, region, alias (when given),
// cpus and memory; false when it does not fit.
bool service_beam_url(char* url, std::size_t capacity, const char* account, const char* template_name, const char* program,
                      const char* domain, const char* region, const char* alias);
// The HTTP status of the answer, or 0 when there was none (or the URL did not fit).
int service_beam_request(const char* url, const char* account, const char* template_name, const char* program,
                         const char* domain, const char* region, const char* alias);
rest_response* service_beam_get(const char* url);

// The beam actions, all with the same arguments (authorization text, account, template, program,
// domain, region, alias or null); each gives the HTTP status of the answer, or 0.
int service_beam_clone(const char* authorization, const char* account, const char* template_name, const char* program,
                       const char* domain, const char* region, const char* alias);
int service_beam_create(const char* authorization, const char* account, const char* template_name, const char* program,
                        const char* domain, const char* region, const char* alias);
int service_beam_start(const char* authorization, const char* account, const char* template_name, const char* program,
                       const char* domain, const char* region, const char* alias);
int service_beam_suspend(const char* authorization, const char* account, const char* template_name, const char* program,
                         const char* domain, const char* region, const char* alias);
int service_beam_resume(const char* authorization, const char* account, const char* template_name, const char* program,
                        const char* domain, const char* region, const char* alias);
int service_beam_stop(const char* authorization, const char* account, const char* template_name, const char* program,
                      const char* domain, const char* region, const char* alias);
int service_beam_delete(const char* authorization, const char* account, const char* template_name, const char* program,
                        const char* domain, const char* region, const char* alias);
int service_beam_drop(const char* authorization, const char* account, const char* template_name, const char* program,
                      const char* domain, const char* region, const char* alias);
int service_beam_save(const char* authorization, const char* account, const char* template_name, const char* program,
                      const char* domain, const char* region, const char* alias);
int service_beam_lock(const char* authorization, const char* account, const char* template_name, const char* program,
                      const char* domain, const char* region, const char* alias);
int service_beam_unlock(const char* authorization, const char* account, const char* template_name, const char* program,
                        const char* domain, const char* region, const char* alias);
int service_beam_status(const char* authorization, const char* account, const char* template_name, const char* program,
                        const char* domain, const char* region, const char* alias);

// Depot and update downloads: "https://<host><path>" into area; false when it does not fit.
bool service_host_url(char* area, std::size_t capacity, const char* host, const char* path);
// The depot's "Authorization: Basic" header from depot_user and depot_password, or null.
rest_header* service_depot_credentials();
// One GET with the run's TLS configuration and agent; takes over headers (may be null).
rest_response* service_fetch(const char* url, rest_header* headers);
