// Basic authentication: the Authorization value a client sends and the credentials a server reads
// back from it. Texts that do not fit the 1024-byte work area are refused, never cut.
#include "foundation/bounded_text.h"
#include "foundation/memory.h"
#include "foundation/text_readers.h"
#include "rest/rest.h"

#include <cstring>
#include <string>

namespace {

constexpr std::size_t rest_basic_encoded_area = (rest_basic_area + 2) / 3 * 4 + 1;
constexpr std::size_t rest_basic_value_area = rest_basic_encoded_area + sizeof "Basic ";

const char* rest_skip_spaces(const char* text)
{
    while (*text == ' ') text++;
    return text;
}

}  // namespace

char* rest_basic_authorization(const char* user, const char* password)
{
    if (user == nullptr || password == nullptr) return nullptr;
    char joined[rest_basic_area];
    if (!text_format(joined, sizeof joined, "%s:%s", user, password)) return nullptr;
    char encoded[rest_basic_encoded_area];
    if (rest_base64_encode(encoded, sizeof encoded, joined, std::strlen(joined)) < 0) return nullptr;
    char value[rest_basic_value_area];
    if (!text_format(value, sizeof value, "Basic %s", encoded)) return nullptr;
    return allocate_string(value);
}

rest_header* rest_basic_header(const char* user, const char* password)
{
    char* value = rest_basic_authorization(user, password);
    if (value == nullptr) return nullptr;
    rest_header* header = rest_create_header("Authorization", value);
    liberate(value);
    return header;
}

int rest_basic_credentials(const char* value, char* user, std::size_t user_capacity, char* password,
                           std::size_t password_capacity)
{
    if (value == nullptr || user == nullptr || password == nullptr) return 0;
    char area[rest_basic_area];
    if (!text_copy(area, sizeof area, value)) return 0;
    char* word = const_cast<char*>(rest_skip_spaces(area));
    std::size_t word_length = std::strcspn(word, " ");
    // The scheme's name is case-insensitive (RFC 7617).
    if (word_length != 5 || !text_equal_nocase(std::string(word, word_length).c_str(), "Basic")) return 0;
    char* encoded = const_cast<char*>(rest_skip_spaces(word + word_length));
    unsigned char decoded[rest_basic_area];
    std::size_t count = 0;
    // The well-formedness of the Base64 is not judged here: the credentials themselves are.
    rest_base64_decode(encoded, decoded, sizeof decoded - 1, &count);
    decoded[count] = 0;
    // A NUL inside would cut the password short and let "secret\0anything" pass for "secret".
    if (decoded[0] == 0 || std::memchr(decoded, 0, count) != nullptr) return 0;
    const char* text = rest_skip_spaces(reinterpret_cast<const char*>(decoded));
    const char* colon = std::strchr(text, ':');
    std::size_t user_length = colon != nullptr ? static_cast<std::size_t>(colon - text) : std::strlen(text);
    const char* secret = colon != nullptr ? rest_skip_spaces(colon + 1) : "";
    if (user_length >= user_capacity || std::strlen(secret) >= password_capacity) return 0;
    std::memcpy(user, text, user_length);
    user[user_length] = 0;
    std::memcpy(password, secret, std::strlen(secret) + 1);
    return 1;
}
