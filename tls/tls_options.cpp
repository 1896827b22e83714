// The option bits of a configuration: the words of the "mode" attribute, their reading, and the
// seventeen lines that show which bits are set.
#include "foundation/bounded_text.h"
#include "foundation/diagnostics.h"
#include "foundation/memory.h"
#include "tls/tls_internal.h"

#include <cstdio>
#include <cstring>

// Turns the words of a mode text into option bits and shows a set of bits as log lines, using two
// separate tables. Parsing looks each word up in this table, which ends at the null word, and
// joins the bits found. The line table also covers three bits that have no word here (the two
// optimise bits and is-issuer), so a mode text cannot set them but they are still shown.
const tls_option_word tls_option_words[] = {
    {"debug", tls_option_debug},
    {"use-ssl", tls_option_use_ssl},
    {"request-peer", tls_option_request_peer},
    {"require-peer", tls_option_require_peer},
    {"der-key", tls_option_der_key},
    {"der-cert", tls_option_der_certificate},
    {"ssl-compat", tls_option_ssl_compatible},
    {"internal", tls_option_internal},
    {"engine", tls_option_engine},
    {"refuse-invalid", tls_option_refuse_invalid},
    {"accept-invalid", tls_option_accept_invalid},
    {"self-signed", tls_option_self_signed},
    {"valid-cert", tls_option_valid_certificate},
    {"same-ca", tls_option_same_ca},
    {nullptr, 0},
};

namespace {

struct tls_option_line {
    std::uint32_t bit;
    const char* line;  // as shown for a set bit; a clear bit shows "!" in place of the first blank
};

// Lines are logged in this order. Each must begin with a blank, which the "!" overwrites, and fit
// the 64-byte line area with its terminator.
const tls_option_line tls_option_lines[] = {
    {tls_option_debug, " _SSL_DEBUG 0x0002 "},
    {tls_option_use_ssl, " _USE_SSL   0x0004 "},
    {tls_option_request_peer, " _REQUEST_PEER 0x0008 "},
    {tls_option_require_peer, " _REQUIRE_PEER 0x0010 "},
    {tls_option_der_key, " _DER_KEY 0x0020 "},
    {tls_option_der_certificate, " _DER_CERTIFICATE 0x0040 "},
    {tls_option_ssl_compatible, " _SSL_COMPATIBLE 0x0080 "},
    {tls_option_internal, " _SSL_INTERNAL 0x0100 "},
    {tls_option_engine, " _OPENSSL_ENGINE 0x0200 "},
    {tls_option_refuse_invalid, " _SSL_REFUSE_INVALID 0x0400 "},
    {tls_option_optimise_local, " _OPTIMISE_OCCI_LOCAL 0x1000 "},
    {tls_option_optimise_client, " _OPTIMISE_OCCI_CLIENT 0x2000 "},
    {tls_option_accept_invalid, " _SSL_ACCEPT_INVALID 0x4000 "},
    {tls_option_self_signed, " _SSL_SELF_SIGNED 0x08000 "},
    {tls_option_valid_certificate, " _SSL_VALID_CERT 0x010000 "},
    {tls_option_same_ca, " _SSL_SAME_CA 0x020000 "},
    {tls_option_is_issuer, " _SSL_IS_ISSUER 0x040000 "},
};

constexpr std::size_t tls_option_line_area = 64;

// The whole word must match, case included. An unknown one is reported and adds no bits, so the
// remaining words still count.
std::uint32_t tls_word_bits(const char* word, const char* mode)
{
    for (const tls_option_word* entry = tls_option_words; entry->word != nullptr; entry++)
        if (std::strcmp(entry->word, word) == 0) return entry->bit;
    std::printf("WARNING: unknown option '%s' (in mode='%s')\n", word, mode);
    return 0;
}

}  // namespace

// Takes over text: any non-null text is released before returning, even when the copy cannot be
// made. Only blanks separate words, so a tab would become part of one.
std::uint32_t tls_parse_mode(char* text)
{
    if (text == nullptr) return 0;
    // The warning names the whole mode, so the words are cut from a copy of it.
    std::size_t length = std::strlen(text);
    char* words = static_cast<char*>(allocate(static_cast<int>(length + 1), "unknown"));
    if (words == nullptr) {
        liberate(text);
        return 0;
    }
    std::memcpy(words, text, length + 1);
    std::uint32_t bits = 0;
    char* at = words;
    for (;;) {
        while (*at == ' ')
            at++;
        if (*at == 0) break;
        char* word = at;
        while (*at != ' ' && *at != 0)
            at++;
        // Ends the word in place and steps past the blank. At the end of the text the pointer
        // stays on the zero byte, which stops the outer loop. "debug  engine" thus yields "debug",
        // skips the second blank and yields "engine".
        if (*at == ' ') *at++ = 0;
        // Bits are joined with OR, so the order of words does not matter and a repeated word
        // changes nothing.
        bits |= tls_word_bits(word, text);
    }
    liberate(words);
    liberate(text);
    return bits;
}

int tls_show_options(std::uint32_t bits)
{
    for (const tls_option_line& entry : tls_option_lines) {
        char line[tls_option_line_area];
        // The table text is constant, so the mark goes into a copy: with the debug bit clear, "
        // _SSL_DEBUG 0x0002 " is logged as "!_SSL_DEBUG 0x0002 ".
        text_copy(line, sizeof line, entry.line);
        if ((bits & entry.bit) == 0) line[0] = '!';
        log_message(line);
    }
    return 0;
}
