// Tests of the message codecs and tables: usable texts, body-file names and extensions, Base64 both
// ways with its area limits, Basic values and credentials, HTTP dates and the failure page.
#include "rest/rest.h"
#include "tests/rest/rest_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Matching is exact in case and length: "(null)", "null" and "(none)" count as unusable along with
// a null pointer and the empty text, while "NULL", "(null) " with a trailing space and "none"
// without parentheses stay usable.
TEST(RestText, UsableTexts)
{
    struct usable_case {
        const char* text;
        int usable;
    };
    const usable_case cases[] = {
        {nullptr, 0}, {"", 0},       {"(null)", 0}, {"null", 0},  {"(none)", 0},
        {"NULL", 1},  {"(null) ", 1}, {"nullx", 1},  {"none", 1}, {"x", 1},
    };
    // The failure message goes through rest_shown because the first row's text is a null pointer,
    // which must not be streamed as a C string.
    for (const usable_case& entry : cases) EXPECT_EQ(rest_usable_text(entry.text), entry.usable) << rest_shown(entry.text);
}

// The lookup compares the whole type text. A parameter such as "; charset=utf-8" or a different
// letter case misses the table and gives "tmp", the same result as for a null, empty or unlisted
// type.
TEST(RestBodyNames, ExtensionByContentType)
{
    struct extension_case {
        const char* type;
        const char* extension;
    };
    const extension_case cases[] = {
        {nullptr, "tmp"},
        {"text/html", "html"},
        {"application/html", "html"},
        {"x-application/html", "html"},
        {"text/json", "json"},
        {"application/json", "json"},
        {"application/json+occi", "json"},
        {"application/json:occi", "json"},
        {"x-application/json", "json"},
        {"text/xml", "xml"},
        {"application/xml", "xml"},
        {"x-application/xml", "xml"},
        {"text/php", "php"},
        {"application/php", "php"},
        {"x-application/php", "php"},
        {"text/occi", "occi"},
        {"application/occi", "occi"},
        {"x-application/occi", "occi"},
        {"text/plain", "txt"},
        {"application/text", "txt"},
        {"x-application/text", "txt"},
        {"application/json; charset=utf-8", "tmp"},
        {"Application/JSON", "tmp"},
        {"application/octet-stream", "tmp"},
        {"", "tmp"},
    };
    for (const extension_case& entry : cases)
        EXPECT_STREQ(rest_content_extension(entry.type), entry.extension) << rest_shown(entry.type);
}

// True for 36 lower-case hexadecimal characters with hyphens at places 8, 13, 18 and 23.
bool is_uuid_text(const std::string& text)
{
    // The length is settled first, so the loop only has to judge the 36 places: 32 digits and 4
    // hyphens in groups of 8, 4, 4, 4 and 12.
    if (text.size() != 36) return false;
    for (std::size_t place = 0; place < text.size(); place++) {
        bool hyphen = place == 8 || place == 13 || place == 18 || place == 23;
        char c = text[place];
        // Upper-case A to F is rejected too, so a generator that switched to upper case would fail
        // the name test below.
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A name is "rest/" (5 characters), a 36-character UUID, then a dot and the extension, which puts
// the dot at offset 5 + 36 = 41. A null extension falls back to "tmp". The caller owns the
// returned text and releases it with liberate.
TEST(RestBodyNames, TemporaryNamesAreFreshUuidsBelowRest)
{
    allocation_balance balance;
    char* first = rest_temporary_name("json");
    char* second = rest_temporary_name(nullptr);
    // These are assertions that stop the test, since building a std::string from a null pointer
    // below would be undefined behaviour.
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::string one = first;
    std::string two = second;
    EXPECT_EQ(one.substr(0, 5), "rest/");
    EXPECT_TRUE(is_uuid_text(one.substr(5, 36))) << one;
    EXPECT_EQ(one.substr(41), ".json");
    EXPECT_TRUE(is_uuid_text(two.substr(5, 36))) << two;
    EXPECT_EQ(two.substr(41), ".tmp");
    // Only the UUID parts are compared; the whole names would differ anyway through their
    // extensions.
    EXPECT_NE(one.substr(5, 36), two.substr(5, 36));
    liberate(first);
    liberate(second);
    EXPECT_EQ(balance.held(), 0);
}

TEST(RestBase64, EncodesTheStandardVectors)
{
    struct encode_case {
        const char* input;
        // The length is given apart from the input because the data may hold a NUL: strlen would
        // see 2 bytes in "\xff\xfe\x00" instead of 3. Those 24 bits split into 63, 63, 56 and 0,
        // giving "//4A", so the row also covers the last letter of the alphabet.
        std::size_t length;
        const char* text;
    };
    const encode_case cases[] = {
        {"", 0, ""},
        {"f", 1, "Zg=="},
        {"fo", 2, "Zm8="},
        {"foo", 3, "Zm9v"},
        {"foob", 4, "Zm9vYg=="},
        {"fooba", 5, "Zm9vYmE="},
        {"foobar", 6, "Zm9vYmFy"},
        {"\xff\xfe\x00", 3, "//4A"},
        {"\xfb\xff", 2, "+/8="},
    };
    for (const encode_case& entry : cases) {
        char output[64];
        // The result is the number of characters written, without the closing NUL.
        EXPECT_EQ(rest_base64_encode(output, sizeof output, entry.input, entry.length),
                  static_cast<int>(std::strlen(entry.text)));
        EXPECT_STREQ(output, entry.text);
    }
}

// The area must hold the text and its NUL. Six bytes encode to 8 characters, so 9 bytes are enough
// and 8 are refused with -1, leaving an empty text rather than a partial one. Even empty input
// needs one byte for the NUL, so size 0 is refused.
TEST(RestBase64, EncodeRefusesAnAreaTooSmall)
{
    char output[9];
    EXPECT_EQ(rest_base64_encode(output, 9, "foobar", 6), 8);
    EXPECT_STREQ(output, "Zm9vYmFy");
    EXPECT_EQ(rest_base64_encode(output, 8, "foobar", 6), -1);
    EXPECT_STREQ(output, "");
    EXPECT_EQ(rest_base64_encode(output, 1, "", 0), 0);
    EXPECT_EQ(rest_base64_encode(output, 0, "", 0), -1);
    EXPECT_EQ(rest_base64_encode(nullptr, 9, "f", 1), -1);
}

TEST(RestBase64, DecodesAndFlagsMalformedTexts)
{
    struct decode_case {
        const char* text;
        std::string bytes;
        int result;
        const char* kept;  // the text after the cut at a multiple of four
    };
    // Texts are first cut to whole groups of four without being flagged: "Zm9vY" keeps "Zm9v" and
    // "Zm9" keeps nothing. Groups decode independently, so padding before the last group raises
    // the flag but decoding goes on, and "Zg==Zg==" gives "ff". A '=' in the first or second place
    // counts as 0: "=Zm9" is 0, 25, 38, 61, hence 01 99 bd. In "Zm=v" the '=' drops the second
    // byte while the third still comes out, as "f/".
    const decode_case cases[] = {
        {"Zm9vYmFy", "foobar", 0, "Zm9vYmFy"},
        {"Zm9vYg==", "foob", 0, "Zm9vYg=="},
        {"Zm9vYmE=", "fooba", 0, "Zm9vYmE="},
        {"//4A", std::string("\xff\xfe\x00", 3), 0, "//4A"},
        {"", "", 0, ""},
        {"Zm9", "", 0, ""},
        {"Zm9vY", "foo", 0, "Zm9v"},
        {"Zg==Zg==", "ff", rest_base64_malformed, "Zg==Zg=="},
        {"Zm8=Zm9v", std::string("fo") + "foo", rest_base64_malformed, "Zm8=Zm9v"},
        // An unknown character decodes as the value 36 ('k') and flags the text.
        {"Zm9!", "fod", rest_base64_malformed, "Zm9!"},
        {"Zm9k", "fod", 0, "Zm9k"},
        {"=Zm9", "\x01\x99\xbd", rest_base64_malformed, "=Zm9"},
        {"Z=9v", std::string("\x64\x0f\x6f", 3), rest_base64_malformed, "Z=9v"},
        {"Zm=v", "f/", rest_base64_malformed, "Zm=v"},
        {"Zm9v Zm9v", "foo\x91\x99\xbd", rest_base64_malformed, "Zm9v Zm9"},
    };
    for (const decode_case& entry : cases) {
        // The decoder shortens the text in place, so it gets a writable copy and not the literal.
        // The kept text is checked later through c_str(), which stops at the NUL the cut wrote, as
        // size() would still report the old length.
        std::string text = entry.text;
        unsigned char output[64];
        // The odd starting value shows whether the decoder sets the count itself, even when
        // nothing is decoded.
        std::size_t count = 99;
        EXPECT_EQ(rest_base64_decode(text.data(), output, sizeof output, &count), entry.result) << entry.text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(output), count), entry.bytes) << entry.text;
        EXPECT_STREQ(text.c_str(), entry.kept);
    }
}

// Output that runs out of room is reported, but the bytes that fit stay: with 4 bytes of room for
// "foobar", "foob" is written and the count is 4, stopping inside the second group of three. An
// area of exactly 6 bytes succeeds because decoded data gets no closing NUL. A null area of size 0
// is too short for one byte, whereas a null text counts as empty input and returns 0.
TEST(RestBase64, DecodeStopsAtTheEndOfTheOutputArea)
{
    char text[] = "Zm9vYmFy";
    unsigned char output[4] = {};
    std::size_t count = 0;
    EXPECT_EQ(rest_base64_decode(text, output, sizeof output, &count), rest_base64_too_long);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(output), 4), "foob");
    char exact[] = "Zm9vYmFy";
    unsigned char six[6];
    EXPECT_EQ(rest_base64_decode(exact, six, sizeof six, &count), 0);
    EXPECT_EQ(count, 6u);
    // A fresh array is used for each decode because the call may write into its text.
    char none[] = "Zg==";
    EXPECT_EQ(rest_base64_decode(none, nullptr, 0, &count), rest_base64_too_long);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(rest_base64_decode(nullptr, six, sizeof six, &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST(RestBase64, EveryByteValueSurvivesTheRoundTrip)
{
    unsigned char bytes[256];
    for (int value = 0; value < 256; value++) bytes[value] = static_cast<unsigned char>(value);
    // These lengths leave remainders of 2, 0 and 1 when divided by 3, so the encoded text ends in
    // one, no and two '=' signs. Length 256 covers the byte values up to 255 and needs 344
    // characters plus the NUL, which fits the 400 bytes.
    for (std::size_t length : {std::size_t{254}, std::size_t{255}, std::size_t{256}}) {
        char text[400];
        ASSERT_GT(rest_base64_encode(text, sizeof text, bytes, length), 0);
        unsigned char back[256];
        std::size_t count = 0;
        EXPECT_EQ(rest_base64_decode(text, back, sizeof back, &count), 0);
        // The count must match before the comparison, or memcmp could read bytes of back that were
        // never written.
        ASSERT_EQ(count, length);
        EXPECT_EQ(std::memcmp(back, bytes, length), 0);
    }
}

TEST(RestBasic, AuthorizationValues)
{
    struct basic_case {
        const char* user;
        const char* password;
        const char* value;
    };
    // Null and empty differ: an empty user and password still give a value, the encoding of ":",
    // while a null on either side gives no value at all. A colon inside the password is encoded as
    // it stands.
    const basic_case cases[] = {
        {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"", "", "Basic Og=="},
        {"user", "p:w", "Basic dXNlcjpwOnc="},
        {nullptr, "x", nullptr},
        {"x", nullptr, nullptr},
    };
    allocation_balance balance;
    for (const basic_case& entry : cases) {
        char* value = rest_basic_authorization(entry.user, entry.password);
        EXPECT_EQ(rest_shown(value), rest_shown(entry.value));
        // For the refused rows both value and header are null here, so liberate and
        // rest_liberate_header are called with null as well.
        liberate(value);
        rest_header* header = rest_basic_header(entry.user, entry.password);
        EXPECT_EQ(header != nullptr, entry.value != nullptr);
        if (header != nullptr) {
            EXPECT_STREQ(header->name, "Authorization");
            EXPECT_STREQ(header->value, entry.value);
        }
        rest_liberate_header(header);
    }
    EXPECT_EQ(balance.held(), 0);
}

TEST(RestBasic, AuthorizationRefusesCredentialsPastTheWorkArea)
{
    allocation_balance balance;
    std::string user(511, 'u');
    // The joined text is user, colon and password, and it may fill the area less one byte: 511 + 1
    // + (rest_basic_area - 513) = rest_basic_area - 1. One more 'p' must be refused. The
    // subtraction needs an area of at least 513 bytes.
    std::string fits(rest_basic_area - 1 - user.size() - 1, 'p');
    char* value = rest_basic_authorization(user.c_str(), fits.c_str());
    ASSERT_NE(value, nullptr);
    // This points into value, past the six characters of "Basic ", so value may be released only
    // after the decoding.
    char* encoded = value + std::strlen("Basic ");
    unsigned char decoded[rest_basic_area];
    std::size_t count = 0;
    EXPECT_EQ(rest_base64_decode(encoded, decoded, sizeof decoded, &count), 0);
    EXPECT_EQ(count, rest_basic_area - 1);
    liberate(value);
    std::string too_long = fits + "p";
    EXPECT_EQ(rest_basic_authorization(user.c_str(), too_long.c_str()), nullptr);
    EXPECT_EQ(rest_basic_header(user.c_str(), too_long.c_str()), nullptr);
    EXPECT_EQ(balance.held(), 0);
}

TEST(RestBasic, CredentialsReadBack)
{
    struct credentials_case {
        const char* value;
        int result;
        const char* user;
        const char* password;
    };
    // The first colon splits the pair, so "user:p:w" gives the password "p:w". Spaces before the
    // user and before the password are dropped, and a text without a colon becomes a user with an
    // empty password. At least one space must follow the scheme. "QWx" holds no whole group of
    // four and is refused, while "Og==" decodes to ":" and is accepted with both parts empty.
    const credentials_case cases[] = {
        {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", 1, "Aladdin", "open sesame"},
        {"   Basic    QWxhZGRpbjpvcGVuIHNlc2FtZQ==", 1, "Aladdin", "open sesame"},
        {"Basic dXNlcjpwOnc=", 1, "user", "p:w"},
        {"Basic dXNlcjogIHBhc3M=", 1, "user", "pass"},        // "user:  pass"
        {"Basic ICB1c2VyOnBhc3M=", 1, "user", "pass"},        // "  user:pass"
        {"Basic bm9jb2xvbg==", 1, "nocolon", ""},              // "nocolon"
        {"Basic Og==", 1, "", ""},                             // ":"
        {"basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", 1, "Aladdin", "open sesame"},  // the scheme in any case
        {"BASIC QWxhZGRpbjpvcGVuIHNlc2FtZQ==", 1, "Aladdin", "open sesame"},
        {"Basic dXNlcjpwdwBqdW5r", 0, nullptr, nullptr},  // "user:pw", NUL, "junk": no password ends at a NUL
        {"BasicQWxhZGRpbjpvcGVuIHNlc2FtZQ==", 0, nullptr, nullptr},
        {"Bearer QWxhZGRpbjpvcGVuIHNlc2FtZQ==", 0, nullptr, nullptr},
        {"Basic", 0, nullptr, nullptr},
        {"Basic ", 0, nullptr, nullptr},
        {"Basic QWx", 0, nullptr, nullptr},
        {"", 0, nullptr, nullptr},
        {nullptr, 0, nullptr, nullptr},
    };
    allocation_balance balance;
    for (const credentials_case& entry : cases) {
        // The filler makes a success that leaves an area unwritten fail, notably where an empty
        // password is expected.
        char user[64] = "unchanged";
        char password[64] = "unchanged";
        EXPECT_EQ(rest_basic_credentials(entry.value, user, sizeof user, password, sizeof password), entry.result)
            << rest_shown(entry.value);
        // After a refusal the contents of both areas are left unchecked, so callers should rely on
        // the result alone.
        if (entry.result == 1) {
            EXPECT_STREQ(user, entry.user);
            EXPECT_STREQ(password, entry.password);
        }
    }
    EXPECT_EQ(balance.held(), 0);
}

TEST(RestBasic, CredentialsThatDoNotFitAreRefused)
{
    const char* value = "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==";  // Aladdin:open sesame
    // The sizes are exact with the NUL: "Aladdin" takes 7 + 1 bytes and "open sesame" 11 + 1.
    // Taking one byte from either area makes the whole call fail instead of shortening that part.
    char user[8];
    char password[12];
    EXPECT_EQ(rest_basic_credentials(value, user, sizeof user, password, sizeof password), 1);
    EXPECT_STREQ(user, "Aladdin");
    EXPECT_STREQ(password, "open sesame");
    EXPECT_EQ(rest_basic_credentials(value, user, 7, password, sizeof password), 0);
    EXPECT_EQ(rest_basic_credentials(value, user, sizeof user, password, 11), 0);
    EXPECT_EQ(rest_basic_credentials(value, nullptr, 0, password, sizeof password), 0);
    // A value longer than the work area is refused rather than decoded in part.
    std::string long_value = "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==" + std::string(rest_basic_area, ' ');
    EXPECT_EQ(rest_basic_credentials(long_value.c_str(), user, sizeof user, password, sizeof password), 0);
}

TEST(RestDate, HeaderValuesInTheFixedForm)
{
    struct date_case {
        std::time_t time;
        const char* value;
    };
    // The accepted range runs from the first second of year 0000 to the last of 9999, where the
    // year fits four digits; one second beyond either end gives no header. The row for -1 checks
    // that times before 1970 count backwards correctly, and 951782400 that 2000 is a leap year.
    // The outer values need a time_t wider than 32 bits.
    const date_case cases[] = {
        {1735689600, "Wed, 01 Jan 2025 00:00:00 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
        {253402300800, nullptr},
        {-62167219201, nullptr},
    };
    allocation_balance balance;
    for (const date_case& entry : cases) {
        rest_response* response = rest_allocate_response();
        rest_header* header = rest_date_header(response, "Date", entry.time);
        EXPECT_EQ(rest_shown(header != nullptr ? header->value : nullptr), rest_shown(entry.value)) << entry.time;
        if (header != nullptr) {
            EXPECT_STREQ(header->name, "Date");
            // The new header is linked at the end of the response's list and belongs to the
            // response, which is why only the response is released below.
            EXPECT_EQ(response->last_header, header);
        }
        rest_liberate_response(response);
    }
    // Without a response to attach to, no header is made, and the balance below confirms that
    // nothing is left allocated.
    EXPECT_EQ(rest_date_header(nullptr, "Date", 0), nullptr);
    EXPECT_EQ(balance.held(), 0);
}

TEST(RestFailurePage, ByteForByte)
{
    struct page_case {
        int status;
        const char* message;
        const char* page;
    };
    // The status is printed as an unsigned 32-bit number, so -1 appears as 4294967295. A null
    // message gives the same empty cell as an empty one.
    const page_case cases[] = {
        {602, "Client Failure",
         "<html><body><div align=center><table width='80%' border=1><tr><th colspan=2>Failure<tr><th>602<th>"
         "Client Failure</table></div></body></html>"},
        {404, "", "<html><body><div align=center><table width='80%' border=1><tr><th colspan=2>Failure<tr><th>404<th>"
                  "</table></div></body></html>"},
        {-1, nullptr, "<html><body><div align=center><table width='80%' border=1><tr><th colspan=2>Failure<tr><th>"
                      "4294967295<th></table></div></body></html>"},
    };
    allocation_balance balance;
    for (const page_case& entry : cases) {
        char* page = rest_failure_page(entry.status, entry.message);
        EXPECT_STREQ(page, entry.page);
        liberate(page);
    }
    EXPECT_EQ(balance.held(), 0);
}

// The message is cut, never the markup around it. With status 500 the opening part takes 98
// characters and the closing tags 28, so 8191 - 126 = 8065 of the 10000 letters remain. Together
// with its NUL the page fills 8192 bytes.
TEST(RestFailurePage, LongMessagesAreShortenedInsideAClosedPage)
{
    allocation_balance balance;
    std::string message(10000, 'm');
    char* page = rest_failure_page(500, message.c_str());
    ASSERT_NE(page, nullptr);
    std::string text = page;
    EXPECT_EQ(text.size(), 8191u);
    // The closing tags are 8 + 6 + 7 + 7 = 28 characters long; this number must change along with
    // them.
    EXPECT_EQ(text.substr(text.size() - 28), "</table></div></body></html>");
    EXPECT_NE(text.find("<th>500<th>mmm"), std::string::npos);
    liberate(page);
    EXPECT_EQ(balance.held(), 0);
}

}  // namespace
