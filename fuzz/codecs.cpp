// The message codecs on arbitrary bytes: Base64 both ways (what is encoded decodes back), Basic
// credentials read from a header value and made from a user and password, and HTTP dates for any
// time. The first byte picks the codec.
#include "foundation/memory.h"
#include "fuzz/fuzz_support.h"
#include "rest/rest.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace {

void base64(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    auto decoded = std::make_unique<unsigned char[]>(size + 1);
    std::size_t count = 0;
    rest_base64_decode(text.data(), decoded.get(), size + 1, &count);
    // Every byte string encodes to a text that decodes back to it.
    std::size_t capacity = 4 * ((size + 2) / 3) + 1;
    auto encoded = std::make_unique<char[]>(capacity);
    if (rest_base64_encode(encoded.get(), capacity, data, size) < 0) fuzz_fail("an encoding did not fit its area");
    auto back = std::make_unique<unsigned char[]>(size + 1);
    if (rest_base64_decode(encoded.get(), back.get(), size + 1, &count) != 0) fuzz_fail("an encoding reads as malformed");
    if (count != size || std::memcmp(back.get(), data, size) != 0) fuzz_fail("an encoding decodes to other bytes");
}

void basic(const std::uint8_t* data, std::size_t size)
{
    if (std::memchr(data, 0, size) != nullptr) return;
    std::string text(reinterpret_cast<const char*>(data), size);
    char user[64];
    char password[64];
    rest_basic_credentials(text.c_str(), user, sizeof user, password, sizeof password);
    // A user without colon or blanks and a password that does not start with a blank come back as
    // they went.
    std::size_t colon = text.find(':');
    if (colon == std::string::npos) return;
    std::string given_user = text.substr(0, colon);
    std::string given_password = text.substr(colon + 1);
    char* value = rest_basic_authorization(given_user.c_str(), given_password.c_str());
    if (value == nullptr) return;
    char big_user[rest_basic_area];
    char big_password[rest_basic_area];
    int found = rest_basic_credentials(value, big_user, sizeof big_user, big_password, sizeof big_password);
    // The reader takes values of up to 1023 characters, so what fits is at most 760 characters
    // of user, colon and password; the maker accepts longer ones, which the reader then refuses.
    bool fits = text.size() <= 760;
    bool plain = fits && !given_user.empty() && given_user.find_first_of(" ") == std::string::npos &&
                 (given_password.empty() || given_password[0] != ' ');
    if (plain && (found != 1 || given_user != big_user || given_password != big_password))
        fuzz_fail("Basic credentials do not read back");
    liberate(value);
}

void date(const std::uint8_t* data, std::size_t size)
{
    std::int64_t seconds = 0;
    std::memcpy(&seconds, data, size < sizeof seconds ? size : sizeof seconds);
    rest_response* response = rest_allocate_response();
    if (response == nullptr) return;
    rest_header* header = rest_date_header(response, "Date", static_cast<std::time_t>(seconds));
    // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters whenever the year has four digits.
    struct std::tm parts;
    std::time_t when = static_cast<std::time_t>(seconds);
    bool four_digits = gmtime_r(&when, &parts) != nullptr && parts.tm_year >= -1900 && parts.tm_year <= 8099;
    if (header != nullptr && four_digits && std::strlen(header->value) != 29) fuzz_fail("a date of unusual length");
    rest_liberate_response(response);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    fuzz_balance balance;
    switch (data[0] % 3) {
    case 0:
        base64(data + 1, size - 1);
        break;
    case 1:
        basic(data + 1, size - 1);
        break;
    default:
        date(data + 1, size - 1);
        break;
    }
    balance.check();
    return 0;
}
