// Files from the depot and the update host: plain GETs over the run's TLS configuration, the depot's
// with its Basic credentials.
#include "service/service.h"

#include "foundation/bounded_text.h"
#include "foundation/installation_settings.h"
#include "foundation/tool_settings.h"
#include "rest/rest.h"

bool service_host_url(char* area, std::size_t capacity, const char* host, const char* path)
{
    return text_format(area, capacity, "%s://%s%s", "https", host != nullptr ? host : "", path != nullptr ? path : "");
}

rest_header* service_depot_credentials()
{
    return rest_basic_header(tool_settings.depot_user.c_str(), tool_settings.depot_password.c_str());
}

rest_response* service_fetch(const char* url, rest_header* headers)
{
    return rest_client_get_request(url, installation_settings.tls_file, installation_settings.agent, headers);
}
