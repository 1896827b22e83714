// URL analysis and validation on arbitrary text, with every text made from an analysed URL and the
// absolute form a server builds from a Host header.
#include "foundation/memory.h"
#include "fuzz/fuzz_support.h"
#include "rest/rest.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (std::memchr(data, 0, size) != nullptr) return 0;
    fuzz_balance balance;
    std::string text(reinterpret_cast<const char*>(data), size);
    rest_url* url = rest_validate_url(rest_analyse_url(text.c_str()));
    if (url != nullptr) {
        liberate(rest_url_text(url, "/suffix"));
        liberate(rest_url_service(url));
        liberate(rest_url_site(url));
        liberate(rest_url_address(url));
        rest_liberate_url(url);
    }
    rest_liberate_url(rest_proxy_url(text.c_str()));
    liberate(rest_url_with_scheme(allocate_string(text.c_str()), "https"));
    char small[64];
    char large[rest_url_area];
    rest_absolute_url(small, sizeof small, text.c_str());
    rest_absolute_url(large, sizeof large, text.c_str());
    balance.check();
    return 0;
}
