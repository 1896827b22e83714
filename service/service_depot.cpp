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

rest_transfer_bounds service_bounds(long long body_limit)
{
    return rest_transfer_bounds{body_limit, service_minimum_rate, tool_network_timeout()};
}

rest_response* service_fetch(const char* url, rest_header* headers, long long body_limit, rest_client_report* report)
{
    rest_transfer_bounds bounds = service_bounds(body_limit);
    return rest_client_get_bounded(url, installation_settings.tls_file, installation_settings.agent, headers, &bounds,
                                   report);
}
