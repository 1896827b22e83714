// The character reader under the parse loop: the file is read a block at a time and handed out a
// character at a time, with carriage returns dropped, the line counter, the echo and word tokens.
#include "xml/xml_internal.h"

#include <climits>

namespace {

constexpr int xml_carriage_return = 13;
constexpr int xml_line_feed = 10;

bool xml_is_quote(int c)
{
    return c == '"' || c == '\'';
}

bool xml_is_space(int c)
{
    return c == '\t' || c == xml_line_feed || c == ' ';
}

// Letters, digits, the accented letters of code page 437 (128 to 165) and "_", "-", ":", ".".
bool xml_is_word_character(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c >= 128 && c <= 165) || c == '_' || c == '-' || c == ':' || c == '.';
}

// Next byte of the file from the block, refilling it when used up; -1 at end of file.
int xml_next_byte(xml_stream* stream)
{
    if (stream->block_position == stream->block_length) {
        std::size_t count =
            stream->file != nullptr ? std::fread(stream->block, 1, sizeof stream->block, stream->file) : 0;
        stream->block_position = 0;
        stream->block_length = static_cast<int>(count);
        if (count == 0) return -1;
    }
    return stream->block[stream->block_position++];
}

bool xml_token_append(xml_stream* stream, int c)
{
    if (stream->token_length >= xml_token_limit) return false;
    stream->token[stream->token_length++] = static_cast<char>(c);
    stream->token[stream->token_length] = 0;
    return true;
}

int xml_read_quoted_run(xml_stream* stream, int quote)
{
    for (int c = xml_read_character(stream); c != 0; c = xml_read_character(stream)) {
        if (!xml_token_append(stream, c)) return xml_code_token_too_long;
        if (c == quote) break;
    }
    return 0;
}

}  // namespace

int xml_read_character(xml_stream* stream)
{
    if (stream->pushback != 0) {
        int c = stream->pushback;
        stream->pushback = 0;
        return c;
    }
    while (stream->ended == 0) {
        int c = xml_next_byte(stream);
        if (c <= 0) {
            // End of file and a byte 0 both end the input for good.
            stream->ended = 1;
            break;
        }
        if (c == xml_carriage_return) continue;
        if (c == xml_line_feed && stream->line < INT_MAX) stream->line++;
        if (stream->echo != 0) std::putchar(c);
        return c;
    }
    return 0;
}

void xml_push_back(xml_stream* stream, int character)
{
    stream->pushback = character;
}

int xml_skip_space(xml_stream* stream)
{
    for (;;) {
        int c = xml_read_character(stream);
        if (c == 0) return 0;
        if (!xml_is_space(c)) {
            xml_push_back(stream, c);
            return c;
        }
        if (stream->state == xml_state::content) stream->callbacks.white_space(stream->context, c);
    }
}

int xml_read_word(xml_stream* stream)
{
    stream->token_length = 0;
    stream->token[0] = 0;
    int first = xml_read_character(stream);
    if (first == 0) return 0;
    if (xml_is_quote(first)) {
        xml_token_append(stream, first);
        return xml_read_quoted_run(stream, first);
    }
    if (!xml_is_word_character(first)) {
        xml_push_back(stream, first);
        return 0;
    }
    xml_token_append(stream, first);
    for (int c = xml_read_character(stream); c != 0; c = xml_read_character(stream)) {
        // Past the first position a quote is an ordinary character of the word.
        if (!xml_is_word_character(c) && !xml_is_quote(c)) {
            xml_push_back(stream, c);
            break;
        }
        if (!xml_token_append(stream, c)) return xml_code_token_too_long;
    }
    return 0;
}
