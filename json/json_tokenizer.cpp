// Character input and tokens, shared by the document reader and the pull reader.
// Quoted strings are copied a block at a time up to the next quote or backslash.
#include "json/json_internal.h"

#include "foundation/memory.h"

#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Turns a stream of bytes into JSON tokens collected in the stream's own token area.
// json_scan_token skips whitespace and picks the quoted or the bare scan by the first character;
// both append to the token area, which grows as needed, and a zero is written after the token once
// the scan succeeds. Bytes come from json_read_char, which hands out the single put-back character
// before the block and refills the block when it is used up. The quoted scan also takes runs
// straight from the block, which keeps the order right only while nothing is put back. A failed
// scan does not rewind the stream.
constexpr std::size_t json_token_first_area = 1024;
constexpr int json_code_point_digits = 4;

bool json_is_whitespace(int character)
{
    // Vertical tab (11) is not whitespace here.
    return character == 8 || character == 9 || character == 10 || character == 12 || character == 13 || character == 32;
}

bool json_is_structural(int character)
{
    return character == ',' || character == ':' || character == '[' || character == ']' || character == '{' ||
           character == '}';
}

// Exponent letters and '+' are not included, so "1e5" gives the number token "1" and leaves 'e' as
// the next character.
bool json_is_number_character(int character)
{
    return character == '-' || character == '.' || (character >= '0' && character <= '9');
}

bool json_fill_block(json_stream* stream)
{
    // The source callback wins over the file, and with neither the block stays empty. A short
    // block is fine: only a count of zero means the end.
    stream->block_next = 0;
    if (stream->source != nullptr)
        stream->block_held = stream->source(stream->source_context, stream->block, json_block_size);
    else
        stream->block_held = stream->file != nullptr ? std::fread(stream->block, 1, json_block_size, stream->file) : 0;
    return stream->block_held != 0;
}

// Room for needed bytes in the token area; it grows by doubling, so a long string costs few copies.
bool json_token_reserve(json_stream* stream, std::size_t needed)
{
    if (needed <= stream->token_capacity) return true;
    // allocate takes an int, so a larger size is refused before the cast.
    if (needed > static_cast<std::size_t>(INT_MAX)) return false;
    std::size_t capacity =
        stream->token_capacity < json_token_first_area ? json_token_first_area : stream->token_capacity;
    // For example, 5000 needed bytes take 1024 through 2048 and 4096 to 8192. Past half of INT_MAX
    // the exact size is used, since doubling would no longer fit an int.
    while (capacity < needed)
        capacity = capacity > static_cast<std::size_t>(INT_MAX) / 2 ? needed : capacity * 2;
    auto* area = static_cast<char*>(allocate(static_cast<int>(capacity), "unknown"));
    // The old area is still in place here, so a failed growth loses nothing already collected.
    if (area == nullptr) return false;
    // Must come before the old area is released. Only token_length bytes move, and pointers into
    // the old area are stale afterwards.
    if (stream->token_length != 0) std::memcpy(area, stream->token, stream->token_length);
    stream->token = liberate(stream->token);
    stream->token = area;
    stream->token_capacity = capacity;
    return true;
}

bool json_token_append(json_stream* stream, const void* bytes, std::size_t count, std::size_t limit)
{
    // token_length never exceeds limit during a scan, so this subtraction cannot wrap, whereas
    // adding count to the length first could.
    if (count > limit - stream->token_length) return false;
    // The extra byte is kept for the terminating zero that json_scan_token writes without a check
    // of its own.
    if (!json_token_reserve(stream, stream->token_length + count + 1)) return false;
    std::memcpy(stream->token + stream->token_length, bytes, count);
    stream->token_length += count;
    return true;
}

bool json_token_append_byte(json_stream* stream, int byte, std::size_t limit)
{
    unsigned char one = static_cast<unsigned char>(byte);
    return json_token_append(stream, &one, 1, limit);
}

int json_hex_digit(int character)
{
    // Upper-case letters are not digits here: they end the escape.
    if (character >= '0' && character <= '9') return character - '0';
    if (character >= 'a' && character <= 'f') return character - 'a' + 10;
    // The end of input (-1) lands here too, so it ends an escape like any other non-digit.
    return -1;
}

// A quoted string being scanned after its opening quote.
struct json_quoted_scan {
    json_stream* stream;
    std::size_t limit;
};

int json_quoted_read(json_quoted_scan& scan) { return json_read_char(scan.stream); }

// Copies up to count bytes, stopping before the first quote or backslash: the bytes copied. One pass
// does the search and the copy, sixteen bytes at a step where the processor allows.
std::size_t json_copy_plain(unsigned char* to, const unsigned char* from, std::size_t count)
{
    std::size_t done = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // Runs only while sixteen whole bytes remain, so neither the load nor the store passes count.
    while (done + 16 <= count) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done));
        int found = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
        if (found != 0) {
            // Bit i of the mask stands for byte i, so the lowest set bit is the first stop: with
            // abc"x the mask has bit 3 set and three bytes are copied. The count is undefined for
            // zero, hence the test above.
            std::size_t plain = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
            std::memcpy(to + done, from + done, plain);
            return done + plain;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + done), bytes);
        done += 16;
    }
#endif
    // Handles the last bytes, fewer than sixteen after the SSE2 loop, or the whole run without
    // SSE2.
    while (done < count && from[done] != '"' && from[done] != '\\') {
        to[done] = from[done];
        done++;
    }
    return done;
}

// Takes the bytes up to the next quote or backslash straight from the block.
bool json_quoted_span(json_quoted_scan& scan)
{
    json_stream* stream = scan.stream;
    for (;;) {
        if (stream->block_next == stream->block_held && !json_fill_block(stream)) return true;  // the next read
                                                                                                  // reports the end
        const unsigned char* from = stream->block + stream->block_next;
        std::size_t available = stream->block_held - stream->block_next;
        std::size_t room = scan.limit - stream->token_length;
        std::size_t wanted = available < room ? available : room;
        // Reserve before forming the destination pointer, because growth moves the token area.
        if (!json_token_reserve(stream, stream->token_length + wanted + 1)) return false;
        std::size_t span =
            json_copy_plain(reinterpret_cast<unsigned char*>(stream->token) + stream->token_length, from, wanted);
        // These bytes bypass json_read_char, so they have to be echoed here.
        if (json_flags & JSON_ECHO) std::fwrite(from, 1, span, stdout);
        stream->token_length += span;
        stream->block_next += span;
        // A quote or backslash stopped the copy; it stays in the block for the next
        // json_quoted_read.
        if (span < wanted) return true;
        // The block is used up but the string is not, so the loop refills and goes on. This is how
        // a string crosses blocks.
        if (wanted == available) continue;
        // The token is full: only a quote or backslash may come next.
        return from[span] == '"' || from[span] == '\\';
    }
}

// Each escape is encoded on its own; surrogate pairs are not combined.
bool json_quoted_code_point(json_quoted_scan& scan)
{
    // At most four digits are read, so the value never passes 0xFFFF and three bytes are enough.
    unsigned point = 0;
    for (int i = 0; i < json_code_point_digits; i++) {
        int digit = json_hex_digit(json_quoted_read(scan));
        if (digit < 0) break;  // the character that ends the escape is dropped
        point = 16 * point + static_cast<unsigned>(digit);
    }
    unsigned char bytes[3];
    std::size_t count;
    if (point <= 0x7F) {
        bytes[0] = static_cast<unsigned char>(point);
        count = 1;
    } else if (point < 0x800) {
        bytes[0] = static_cast<unsigned char>(0xC0 + (point >> 6));
        bytes[1] = static_cast<unsigned char>(0x80 + (point & 0x3F));
        count = 2;
    } else {
        bytes[0] = static_cast<unsigned char>(0xE0 + (point >> 12));
        bytes[1] = static_cast<unsigned char>(0x80 + ((point >> 6) & 0x3F));
        bytes[2] = static_cast<unsigned char>(0x80 + (point & 0x3F));
        count = 3;
    }
    return json_token_append(scan.stream, bytes, count, scan.limit);
}

// Runs after the backslash has been read. False means the input ended or the limit was reached,
// and the whole token fails.
bool json_quoted_escape(json_quoted_scan& scan)
{
    json_stream* stream = scan.stream;
    int character = json_quoted_read(scan);
    switch (character) {
    case -1:
        return false;
    case '"':
    case '\\':
        return json_token_append_byte(stream, character, scan.limit);
    case 'b':
        return json_token_append_byte(stream, 8, scan.limit);
    case 'f':
        return json_token_append_byte(stream, 12, scan.limit);
    case 'n':
        return json_token_append_byte(stream, 10, scan.limit);
    case 'r':
        return json_token_append_byte(stream, 13, scan.limit);
    case 't':
        return json_token_append_byte(stream, 9, scan.limit);
    case 'u':
        return json_quoted_code_point(scan);
    default:
        // Unknown escapes keep their backslash, so "\/" stays two characters.
        return json_token_append_byte(stream, '\\', scan.limit) &&
               json_token_append_byte(stream, character, scan.limit);
    }
}

bool json_scan_quoted(json_stream* stream, std::size_t limit)
{
    json_quoted_scan scan{stream, limit};
    for (;;) {
        // The span copy reads the block directly and would overtake a put-back character, so it is
        // skipped while one is waiting.
        if (stream->pushback == 0 && stream->end == 0 && !json_quoted_span(scan)) return false;
        int character = json_quoted_read(scan);
        if (character == -1) return false;
        if (character == '"') return true;
        bool kept = character == '\\' ? json_quoted_escape(scan) : json_token_append_byte(stream, character, limit);
        if (!kept) return false;
    }
}

// Numbers and the words true, false and null; the word itself is not checked here.
bool json_scan_bare(json_stream* stream, std::size_t limit)
{
    if (limit > json_bare_token_limit) limit = json_bare_token_limit;
    int character = json_read_char(stream);
    // The first character fixes the rule for the end: a number stops at the first non-number
    // character, a word only at whitespace or a structural character. So "12x" gives 12, while
    // "truex" is taken whole.
    bool number = json_is_number_character(character);
    if (!number && character != 't' && character != 'f' && character != 'n') return false;
    for (;;) {
        if (!json_token_append_byte(stream, character, limit)) return false;
        character = json_read_char(stream);
        // A bare token must be followed by some other character.
        if (character == 0 || character == -1) return false;
        bool ends = number ? !json_is_number_character(character)
                           : json_is_whitespace(character) || json_is_structural(character);
        if (ends) break;
    }
    // The ending character belongs to what follows, such as the ',' in "12,", so the next read
    // must see it again.
    json_put_back(stream, character);
    return true;
}

}  // namespace

int json_read_char(json_stream* stream)
{
    if (stream->end != 0) return -1;
    int character;
    // Zero marks the slot as empty, so a zero byte cannot be put back; callers here treat it as a
    // stop instead.
    if (stream->pushback != 0) {
        character = stream->pushback;
        stream->pushback = 0;
    } else {
        if (stream->block_next == stream->block_held && !json_fill_block(stream)) {
            // Later reads then stop at once. json_quoted_span does not set this when its own
            // refill finds nothing, so the source can be asked once more after it has given zero.
            stream->end = -1;
            return -1;
        }
        character = stream->block[stream->block_next++];
    }
    if (json_flags & JSON_ECHO) std::printf("%c", character);
    return character;
}

void json_put_back(json_stream* stream, int character)
{
    // There is one slot: a second put-back before a read replaces the first.
    stream->pushback = character;
}

int json_next_nonblank(json_stream* stream)
{
    int character;
    do {
        character = json_read_char(stream);
    } while (json_is_whitespace(character));
    return character;
}

// Consumes and returns a structural character. Anything else is put back and reported as 0, so a
// following '"' is left waiting where json_take_plain_quoted expects it. A zero byte also gives 0
// but is consumed.
int json_next_structural(json_stream* stream)
{
    int character = json_next_nonblank(stream);
    if (character == -1 || character == 0 || json_is_structural(character)) return character;
    json_put_back(stream, character);
    return 0;
}

bool json_take_plain_quoted(json_stream* stream, char* buffer, std::size_t limit)
{
    // Works only on an opening quote that was put back. Until the copy below, false leaves the
    // stream untouched, so the caller can still use json_scan_token.
    if (stream->pushback != '"' || stream->end != 0 || (json_flags & JSON_ECHO) != 0) return false;
    const unsigned char* from = stream->block + stream->block_next;
    std::size_t available = stream->block_held - stream->block_next;
    const void* quote = std::memchr(from, '"', available);
    if (quote == nullptr) return false;
    std::size_t span = static_cast<std::size_t>(static_cast<const unsigned char*>(quote) - from);
    // Had the quote found been an escaped one, its backslash would lie inside the span, so this
    // check also proves that the quote closes the string.
    if (span > limit || std::memchr(from, '\\', span) != nullptr) return false;
    std::memcpy(buffer, from, span);
    // buffer must hold limit + 1 bytes.
    buffer[span] = 0;
    stream->pushback = 0;
    stream->block_next += span + 1;
    // Only the length is recorded; the text is in buffer and the token area keeps its old
    // contents.
    stream->token_length = span;
    return true;
}

json_token_kind json_scan_token(json_stream* stream, std::size_t limit)
{
    // Reset before reserving: json_take_plain_quoted may have left a length larger than the token
    // area, and growth copies that many bytes.
    stream->token_length = 0;
    if (!json_token_reserve(stream, 1)) return json_token_kind::none;
    int character = json_next_nonblank(stream);
    if (character == 0 || character == -1) return json_token_kind::none;
    json_token_kind kind = json_token_kind::quoted;
    if (character == '"') {
        if (!json_scan_quoted(stream, limit)) return json_token_kind::none;
    } else {
        // json_scan_bare reads the first character itself to classify it.
        json_put_back(stream, character);
        if (!json_scan_bare(stream, limit)) return json_token_kind::none;
        kind = json_token_kind::bare;
    }
    stream->token[stream->token_length] = 0;
    return kind;
}

// Gives a newly allocated copy, separate from the token area, so it outlasts the next scan.
// Strings get their quotes back, which tells "12" from 12, but their escapes stay decoded. Null
// means no token or no memory.
char* json_read_token(json_stream* stream)
{
    if (stream == nullptr) return nullptr;
    // The limit leaves room for two quotes and one more byte, so length + 1 still fits an int.
    json_token_kind kind = json_scan_token(stream, static_cast<std::size_t>(INT_MAX) - 3);
    if (kind == json_token_kind::none) return nullptr;
    std::size_t quotes = kind == json_token_kind::quoted ? 1 : 0;
    std::size_t length = stream->token_length + 2 * quotes;
    auto* text = static_cast<char*>(allocate(static_cast<int>(length + 1), "unknown"));
    if (text == nullptr) return nullptr;
    if (quotes != 0) text[0] = text[length - 1] = '"';
    std::memcpy(text + quotes, stream->token, stream->token_length);
    return text;
}
