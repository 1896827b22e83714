// The proxy every client request goes through when "_HTTP_PROXY" names one. The variable is read
// once, at the first request, and its value (or its absence) holds for the life of the process.
#include "foundation/memory.h"
#include "rest/rest.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace {

const std::optional<std::string>& rest_proxy_setting()
{
    static const std::optional<std::string> setting = []() -> std::optional<std::string> {
        const char* value = std::getenv("_HTTP_PROXY");
        // An empty value names no endpoint; taking it as a proxy would make every request fail.
        if (value == nullptr || *value == 0) return std::nullopt;
        return std::string(value);
    }();
    return setting;
}

}  // namespace

rest_url* rest_proxy_url(const char* text)
{
    const std::optional<std::string>& proxy = rest_proxy_setting();
    if (!proxy) return rest_analyse_url(text);
    rest_url* url = rest_analyse_url(proxy->c_str());
    if (url == nullptr) return nullptr;
    // No tunnel: the proxy gets the whole URL as its request target, https included.
    char* path = allocate_string(text);
    if (path == nullptr) return rest_liberate_url(url);
    url->path = liberate(url->path);
    url->path = path;
    return url;
}
