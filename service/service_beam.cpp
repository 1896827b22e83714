// The beam actions on product instances hosted by the service: one GET each, with the same parameters,
// answered by an HTTP status. No run mode of the tool uses them.
#include "service/service.h"

#include "foundation/bounded_text.h"
#include "foundation/installation_settings.h"
#include "rest/rest.h"

#include <cstring>

namespace {

constexpr std::size_t service_program_area = 1024;

bool service_append_text(char* area, std::size_t capacity, const char* text)
{
    std::size_t used = std::strlen(area);
    return text_format(area + used, capacity - used, "%s", text);
}

int service_beam_action(const char* word, const char* authorization, const char* account, const char* template_name,
                        const char* program, const char* domain, const char* region, const char* alias)
{
    char url[service_beam_url_area];
    if (!service_endpoint(url, sizeof url) || !service_append_text(url, sizeof url, "?action=") ||
        !service_append_text(url, sizeof url, word) || !service_append_text(url, sizeof url, "&subject=beam") ||
        !service_append_parameter(url, sizeof url, "auth", authorization))
        return 0;
    return service_beam_request(url, account, template_name, program, domain, region, alias);
}

}  // namespace

char* service_program_name(char* output, std::size_t capacity, const char* name)
{
    if (output == nullptr || capacity == 0) return output;
    std::size_t used = 0;
    for (const char* at = name != nullptr ? name : ""; *at != 0 && used + 1 < capacity; at++) {
        char c = *at;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            c = '-';
        output[used++] = c;
    }
    output[used] = 0;
    return output;
}

bool service_beam_url(char* url, std::size_t capacity, const char* account, const char* template_name,
                      const char* program, const char* domain, const char* region, const char* alias)
{
    char program_name[service_program_area];
    service_program_name(program_name, sizeof program_name, program);
    return service_append_parameter(url, capacity, "account", account) &&
           service_append_parameter(url, capacity, "template", template_name) &&
           service_append_parameter(url, capacity, "program", program_name) &&
           service_append_parameter(url, capacity, "domain", domain) &&
           service_append_parameter(url, capacity, "region", region) &&
           (alias == nullptr || service_append_parameter(url, capacity, "alias", alias)) &&
           service_append_parameter(url, capacity, "cpus", "2") &&
           service_append_parameter(url, capacity, "memory", "4G");
}

int service_beam_request(const char* url, const char* account, const char* template_name, const char* program,
                         const char* domain, const char* region, const char* alias)
{
    char full[service_beam_url_area];
    if (!text_copy(full, sizeof full, url) ||
        !service_beam_url(full, sizeof full, account, template_name, program, domain, region, alias))
        return 0;
    rest_response* response = service_beam_get(full);
    if (response == nullptr) return 0;
    if (response->body_kind == rest_body_file && response->body != nullptr) service_remove_file(response->body);
    int status = response->status;
    rest_drop_response(response);
    return status;
}

rest_response* service_beam_get(const char* url)
{
    rest_header* accept = service_accept_header();
    if (accept == nullptr) return nullptr;
    return rest_client_get_request(url, installation_settings.tls_file, installation_settings.agent, accept);
}

// One operation per action word; they differ only in the word.
#define SERVICE_BEAM_OPERATION(word)                                                                                 \
    int service_beam_##word(const char* authorization, const char* account, const char* template_name,              \
                            const char* program, const char* domain, const char* region, const char* alias)         \
    {                                                                                                                \
        return service_beam_action(#word, authorization, account, template_name, program, domain, region, alias); \
    }

SERVICE_BEAM_OPERATION(clone)
SERVICE_BEAM_OPERATION(create)
SERVICE_BEAM_OPERATION(start)
SERVICE_BEAM_OPERATION(suspend)
SERVICE_BEAM_OPERATION(resume)
SERVICE_BEAM_OPERATION(stop)
SERVICE_BEAM_OPERATION(delete)
SERVICE_BEAM_OPERATION(drop)
SERVICE_BEAM_OPERATION(save)
SERVICE_BEAM_OPERATION(lock)
SERVICE_BEAM_OPERATION(unlock)
SERVICE_BEAM_OPERATION(status)
