// Streaming writer: JSON text written call by call, with one byte of state per open level (its
// kind, and whether the next item needs a comma first).
#include "json/json_internal.h"

namespace {

// Emits JSON straight to the file as the calls arrive, keeping no tree. Opening starts an outer
// object at level 1, containers push a level, ending one pops it, and closing ends whatever is
// still open before the stream is released. The current level's byte decides whether a comma comes
// first, so array elements go through the plain calls, while a member's name and value go through
// one member call.
constexpr unsigned char json_level_written = 0x80;
// The high bit is free for the mark as long as the kind values stay within the low seven bits.
constexpr unsigned char json_level_kind = 0x7F;
// Negative, so it cannot be mistaken for a depth or for the 0 of success.
constexpr int json_writer_refused = -1;

bool json_writing(const json_stream* stream)
{
    return stream != nullptr && stream->mode == json_mode_writer && stream->file != nullptr;
}

// The separator rule: a comma before every item but the first of its level.
void json_separate(json_stream* stream)
{
    if (stream->level_kinds[stream->depth] & json_level_written) std::fputc(',', stream->file);
}

void json_mark_written(json_stream* stream)
{
    stream->level_kinds[stream->depth] |= json_level_written;
}

bool json_writer_room(const json_stream* stream)
{
    // Levels count from 0, so the deepest one that can be opened is json_level_count - 1.
    return stream->depth + 1 < json_level_count;
}

void json_writer_enter(json_stream* stream, std::int32_t kind, char open)
{
    stream->depth++;
    // Overwriting the byte also drops the written mark: in [2,3] the 2 finds it clear and sets it,
    // so only the 3 gets a comma. Callers must have checked the room.
    stream->level_kinds[stream->depth] = static_cast<unsigned char>(kind);
    std::fputc(open, stream->file);
}

int json_writer_container_member(json_stream* stream, const char* name, std::int32_t kind, char open)
{
    // Beyond the last level nothing is written, not even the name.
    if (!json_writing(stream) || !json_writer_room(stream)) return json_writer_refused;
    // The name brings its own comma and marks the parent level, so the opening character follows
    // the colon directly.
    json_writer_name(stream, name);
    json_writer_enter(stream, kind, open);
    return 0;
}

}  // namespace

json_stream* json_writer_open(const char* file_name)
{
    json_stream* stream = json_stream_open(file_name, json_mode_writer, "wb");
    if (stream == nullptr) return nullptr;
    json_writer_object(stream);
    return stream;
}

json_stream* json_writer_close(json_stream* stream)
{
    if (stream == nullptr) return nullptr;
    // A pull reader shares this close; for it nothing is written.
    if (json_writing(stream))
        while (stream->depth > 0)
            json_writer_end(stream);
    return json_stream_release(stream);
}

int json_writer_end(json_stream* stream)
{
    if (!json_writing(stream)) return json_writer_refused;
    if (stream->depth <= 0) return 0;
    // Without the mask a non-empty object would still carry 0x80, fail the comparison and be
    // closed with a square bracket.
    bool object = (stream->level_kinds[stream->depth] & json_level_kind) == JSON_OBJECT;
    std::fputc(object ? '}' : ']', stream->file);
    stream->level_kinds[stream->depth] = 0;
    stream->depth--;
    // The closed container counts as an item of its parent.
    json_mark_written(stream);
    return stream->depth;
}

int json_writer_object(json_stream* stream)
{
    if (!json_writing(stream) || !json_writer_room(stream)) return json_writer_refused;
    json_separate(stream);
    json_writer_enter(stream, JSON_OBJECT, '{');
    return stream->depth;
}

int json_writer_name(json_stream* stream, const char* name)
{
    if (!json_writing(stream)) return json_writer_refused;
    json_separate(stream);
    json_write_text(stream->file, name != nullptr ? name : "name");
    std::fputc(':', stream->file);
    // Marked before the value exists, so the value must be written without separating again:
    // json_writer_integer after this call would put a comma between the colon and the number.
    json_mark_written(stream);
    return 0;
}

int json_writer_string(json_stream* stream, const char* text)
{
    if (!json_writing(stream)) return json_writer_refused;
    json_separate(stream);
    json_write_text(stream->file, text);
    json_mark_written(stream);
    return 0;
}

int json_writer_integer(json_stream* stream, std::int32_t number)
{
    if (!json_writing(stream)) return json_writer_refused;
    json_separate(stream);
    std::fprintf(stream->file, "%d", static_cast<int>(number));
    json_mark_written(stream);
    return 0;
}

int json_writer_real(json_stream* stream, double number)
{
    if (!json_writing(stream)) return json_writer_refused;
    json_separate(stream);
    // Six decimals are written: 2.5 becomes 2.500000, and 0.0000001 becomes 0.000000.
    std::fprintf(stream->file, "%f", number);
    json_mark_written(stream);
    return 0;
}

// The text goes out unquoted and unescaped, so it must already be a complete JSON value.
int json_writer_raw(json_stream* stream, const char* text)
{
    if (!json_writing(stream)) return json_writer_refused;
    json_separate(stream);
    std::fputs(text != nullptr ? text : "", stream->file);
    json_mark_written(stream);
    return 0;
}

int json_writer_string_member(json_stream* stream, const char* name, const char* text)
{
    if (json_writer_name(stream, name) != 0) return json_writer_refused;
    json_write_text(stream->file, text);
    return 0;
}

int json_writer_integer_member(json_stream* stream, const char* name, std::int32_t number)
{
    if (json_writer_name(stream, name) != 0) return json_writer_refused;
    std::fprintf(stream->file, "%d", static_cast<int>(number));
    return 0;
}

int json_writer_real_member(json_stream* stream, const char* name, double number)
{
    if (json_writer_name(stream, name) != 0) return json_writer_refused;
    std::fprintf(stream->file, "%f", number);
    return 0;
}

int json_writer_raw_member(json_stream* stream, const char* name, const char* text)
{
    if (json_writer_name(stream, name) != 0) return json_writer_refused;
    std::fputs(text != nullptr ? text : "", stream->file);
    return 0;
}

int json_writer_array_member(json_stream* stream, const char* name)
{
    return json_writer_container_member(stream, name, JSON_ARRAY, '[');
}

// Success gives 0, not the new depth that json_writer_object returns; json_writer_end closes the
// level.
int json_writer_object_member(json_stream* stream, const char* name)
{
    return json_writer_container_member(stream, name, JSON_OBJECT, '{');
}
