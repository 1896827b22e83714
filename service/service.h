// Requests to the maker's service and to the package depot: the login, check and install requests
// with their JSON answers, the beam actions, the external downloader of the proxy path, and the
// plain GETs of depot files. Every request runs from the current directory, whose "rest" directory
// receives body and answer files and whose security\tls.xml (named by tls_file) configures TLS.
#pragma once

#include <cstddef>

#include "rest/rest.h"

// Set by --proxy: every request of the run goes through the site's proxy (service_select_proxy).
extern int service_proxy;
// With --proxy: the library's client goes through the proxy of "_HTTP_PROXY", else of "https_proxy"
// (or "HTTPS_PROXY"), the variable wget, which this path once ran, read; over TLS through a CONNECT
// tunnel, so certificates are checked against the origin and trust_file as on the direct path.
void service_select_proxy();

// Bounds of every response the tool reads: at least 1 KiB/s over network_timeout, and body_limit
// bytes at most (0: no bound on the size).
constexpr long long service_minimum_rate = 1024;
rest_transfer_bounds service_bounds(long long body_limit);
// A detached signature is 64 bytes: anything past 1 KiB is not one.
constexpr long long service_signature_limit = 1024;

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

// The three requests; each answer text is allocated and owned by the caller, null when none. report
// (when given) says why no connection could be used.
char* service_login(const char* user, const char* secret, rest_client_report* report = nullptr);
char* service_check(const char* account, const char* product, const char* version, const char* stamp, int* code,
                    rest_client_report* report = nullptr);
char* service_install(const char* product, const char* nature, const char* system, const char* database,
                      const char* account, const char* hostname, const char* domain,
                      rest_client_report* report = nullptr);

// The text of member "auth" of the JSON document in the file (copied), or null. Removes the file and
// drops the response (when given) in every case.
char* service_read_answer(const char* file, rest_response* response);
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
// One GET with the run's TLS configuration and agent; takes over headers (may be null). body_limit
// bounds the body (0: none); report (when given) says why no connection could be used.
rest_response* service_fetch(const char* url, rest_header* headers, long long body_limit = 0,
                             rest_client_report* report = nullptr);
