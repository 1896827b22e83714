// The login, check and install requests: one URL each below the service endpoint with its values
// percent-encoded, sent by the HTTP client (through the site's proxy with --proxy), answered by a JSON
// document whose member "auth" is the answer.
#include "service/service.h"

#include "foundation/bounded_text.h"
#include "foundation/installation_settings.h"
#include "foundation/tool_settings.h"
#include "rest/rest.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

int service_proxy = 0;

namespace {

constexpr int service_status_ok = 200;
constexpr std::size_t service_product_area = 256;

bool service_is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// "<endpoint>?action=<word><parameters>" into area.
bool service_action_url(char* area, std::size_t capacity, const char* word, const char* parameters)
{
    if (!service_endpoint(area, capacity)) return false;
    std::size_t used = std::strlen(area);
    return text_format(area + used, capacity - used, "?action=%s%s", word, parameters);
}

// Sends the URL and reads the answer; code says why there is none.
char* service_request(const char* url, int* code, rest_client_report* report)
{
    rest_header* accept = service_accept_header();
    if (accept == nullptr) {
        *code = service_code_no_accept_header;
        return nullptr;
    }
    rest_response* response = service_fetch(url, accept, 0, report);
    if (response == nullptr) {
        *code = service_code_no_response;
        return nullptr;
    }
    bool has_file = response->body_kind == rest_body_file && response->body != nullptr;
    if (response->status != service_status_ok) {
        *code = response->status;
        if (has_file) service_remove_file(response->body);
        rest_drop_response(response);
        return nullptr;
    }
    if (!has_file) {
        *code = service_code_no_body;
        rest_drop_response(response);
        return nullptr;
    }
    return service_read_answer(response->body, response);
}

}  // namespace

void service_select_proxy()
{
    const char* own = std::getenv("_HTTP_PROXY");
    if (own != nullptr && *own != 0) return;
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) {
        const char* proxy = std::getenv(name);
        if (proxy != nullptr && *proxy != 0) {
            rest_set_proxy(proxy);
            return;
        }
    }
}

bool service_endpoint(char* area, std::size_t capacity)
{
    const std::string& host = tool_settings.service_host;
    if (host.empty()) {
        if (capacity > 0) area[0] = 0;
        return false;
    }
    return text_format(area, capacity, "https://%s/yst/api.php", host.c_str());
}

bool service_append_parameter(char* area, std::size_t capacity, const char* key, const char* value)
{
    static const char digits[] = "0123456789ABCDEF";
    std::size_t used = std::strlen(area);
    if (!text_format(area + used, capacity - used, "&%s=", key)) return false;
    used += std::strlen(area + used);
    for (const char* at = value != nullptr ? value : ""; *at != 0; at++) {
        auto c = static_cast<unsigned char>(*at);
        std::size_t needed = service_is_unreserved(c) ? 1 : 3;
        if (used + needed >= capacity) return false;
        if (needed == 1) {
            area[used++] = static_cast<char>(c);
        } else {
            area[used++] = '%';
            area[used++] = digits[c >> 4];
            area[used++] = digits[c & 15];
        }
    }
    area[used] = 0;
    return true;
}

char* service_login(const char* user, const char* secret, rest_client_report* report)
{
    char parameters[service_parameter_area] = "";
    char url[service_url_area];
    if (!service_append_parameter(parameters, sizeof parameters, "user", user) ||
        !service_append_parameter(parameters, sizeof parameters, "secret", secret) ||
        !service_action_url(url, sizeof url, "login", parameters))
        return nullptr;
    int code = 0;
    return service_request(url, &code, report);
}

char* service_check(const char* account, const char* product, const char* version, const char* stamp, int* code,
                    rest_client_report* report)
{
    int ignored = 0;
    if (code == nullptr) code = &ignored;
    *code = 0;
    char parameters[service_parameter_area] = "";
    char url[service_url_area];
    if (!service_append_parameter(parameters, sizeof parameters, "account", account) ||
        !service_append_parameter(parameters, sizeof parameters, "product", product) ||
        !service_append_parameter(parameters, sizeof parameters, "version", version) ||
        !service_append_parameter(parameters, sizeof parameters, "stamp", stamp) ||
        !service_action_url(url, sizeof url, "check", parameters)) {
        *code = service_code_too_long;
        return nullptr;
    }
    return service_request(url, code, report);
}

char* service_install(const char* product, const char* nature, const char* system, const char* database,
                      const char* account, const char* hostname, const char* domain, rest_client_report* report)
{
    char product_nature[service_product_area];
    char parameters[service_install_parameter_area] = "";
    char url[service_install_url_area];
    if (!text_format(product_nature, sizeof product_nature, "%s-%s", product != nullptr ? product : "",
                     nature != nullptr ? nature : "") ||
        !service_append_parameter(parameters, sizeof parameters, "product", product_nature) ||
        !service_append_parameter(parameters, sizeof parameters, "system", system) ||
        !service_append_parameter(parameters, sizeof parameters, "database", database) ||
        !service_append_parameter(parameters, sizeof parameters, "account", account) ||
        !service_append_parameter(parameters, sizeof parameters, "hostname", hostname) ||
        !service_append_parameter(parameters, sizeof parameters, "domain", domain) ||
        !service_action_url(url, sizeof url, "install", parameters))
        return nullptr;
    int code = 0;
    return service_request(url, &code, report);
}
