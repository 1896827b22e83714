// Pull reader: one event per call (a key, a value, the start or end of a container) and no tree,
// so a package of any size is read in constant memory apart from the caller's buffer.
#include "json/json_internal.h"

#include <cstring>

namespace {

enum class json_pull_state : std::int32_t {
    expect_key,
    expect_colon,
    expect_value,
    in_array,
    after_value,
    failed,  // after JSON_ERROR every call gives JSON_ERROR again, whatever the input holds
};

json_pull_state json_pull_current(const json_stream* stream)
{
    return static_cast<json_pull_state>(stream->state);
}

void json_pull_go(json_stream* stream, json_pull_state state)
{
    stream->state = static_cast<std::int32_t>(state);
}

int json_pull_error(json_stream* stream)
{
    json_pull_go(stream, json_pull_state::failed);
    return JSON_ERROR;
}

// A token goes to the caller only when it fits with its terminating zero; the buffer stays
// untouched otherwise. A plain string that lies whole in the block is copied once, straight into
// the buffer; anything else is collected in the stream's own area first.
int json_pull_token(json_stream* stream, char* buffer, int capacity, int event, json_pull_state next)
{
    if (buffer == nullptr || capacity <= 0) return json_pull_error(stream);
    std::size_t limit = static_cast<std::size_t>(capacity) - 1;
    if (!json_take_plain_quoted(stream, buffer, limit)) {
        if (json_scan_token(stream, limit) == json_token_kind::none) return json_pull_error(stream);
        std::memcpy(buffer, stream->token, stream->token_length + 1);
    }
    json_pull_go(stream, next);
    return event;
}

// A level beyond the last entry of the level table is refused.
int json_pull_enter(json_stream* stream, unsigned char kind)
{
    if (stream->depth + 1 >= json_level_count) return json_pull_error(stream);
    stream->depth++;
    stream->level_kinds[stream->depth] = kind;
    json_pull_go(stream, kind == JSON_OBJECT ? json_pull_state::expect_key : json_pull_state::in_array);
    return kind == JSON_OBJECT ? JSON_OBJECT_START : JSON_ARRAY_START;
}

int json_pull_leave(json_stream* stream)
{
    if (stream->depth > 0) stream->depth--;
    json_pull_go(stream, json_pull_state::after_value);
    return JSON_END;
}

}  // namespace

namespace {

json_stream* json_pull_start(json_stream* stream)
{
    if (stream == nullptr) return nullptr;
    int first = json_next_structural(stream);
    if (first == '{') {
        stream->level_kinds[0] = JSON_OBJECT;
        json_pull_go(stream, json_pull_state::expect_key);
    } else if (first == '[') {
        stream->depth = 1;
        stream->level_kinds[1] = JSON_ARRAY;
        json_pull_go(stream, json_pull_state::in_array);
    } else {
        return json_stream_release(stream);
    }
    return stream;
}

}  // namespace

json_stream* json_pull_open(const char* file_name)
{
    return json_pull_start(json_stream_open(file_name, json_mode_pull, "rb"));
}

json_stream* json_pull_open_source(const char* name, json_source_function source, void* context)
{
    if (source == nullptr) return nullptr;
    json_stream* stream = json_stream_open(name, json_mode_pull, nullptr);
    if (stream == nullptr) return nullptr;
    stream->source = source;
    stream->source_context = context;
    return json_pull_start(stream);
}

int json_pull_next(json_stream* stream, char* buffer, int capacity)
{
    if (stream == nullptr) return JSON_ERROR;
    for (;;) {
        int next;
        switch (json_pull_current(stream)) {
        case json_pull_state::expect_key:  // token → key; "]" or "}" → end; else error
            next = json_next_structural(stream);
            if (next == 0) return json_pull_token(stream, buffer, capacity, JSON_KEY, json_pull_state::expect_colon);
            if (next == ']' || next == '}') return json_pull_leave(stream);
            return json_pull_error(stream);
        case json_pull_state::expect_colon:  // ":" → expect value, read on; else error
            if (json_next_structural(stream) != ':') return json_pull_error(stream);
            json_pull_go(stream, json_pull_state::expect_value);
            break;
        case json_pull_state::expect_value:  // token → value; "[" → array; "{" → object; else error
            next = json_next_structural(stream);
            if (next == 0) return json_pull_token(stream, buffer, capacity, JSON_VALUE, json_pull_state::after_value);
            if (next == '[') return json_pull_enter(stream, JSON_ARRAY);
            if (next == '{') return json_pull_enter(stream, JSON_OBJECT);
            return json_pull_error(stream);
        case json_pull_state::in_array:  // token → value; "]" → end; "{" → object; else ("[" too) error
            next = json_next_structural(stream);
            if (next == 0) return json_pull_token(stream, buffer, capacity, JSON_VALUE, json_pull_state::after_value);
            if (next == ']') return json_pull_leave(stream);
            if (next == '{') return json_pull_enter(stream, JSON_OBJECT);
            return json_pull_error(stream);
        case json_pull_state::after_value:  // "," → next item; "]" or "}" → end; end of input → end; else
                                            // error
            next = json_next_structural(stream);
            if (next == ',') {
                bool array = stream->level_kinds[stream->depth] == JSON_ARRAY;
                json_pull_go(stream, array ? json_pull_state::in_array : json_pull_state::expect_key);
                break;
            }
            if (next == ']' || next == '}') return json_pull_leave(stream);
            if (next == -1) {
                // Any further call then finds no colon and gives JSON_ERROR.
                json_pull_go(stream, json_pull_state::expect_colon);
                return JSON_END;
            }
            return json_pull_error(stream);
        case json_pull_state::failed:
            return JSON_ERROR;
        }
    }
}

json_stream* json_pull_close(json_stream* stream)
{
    return json_stream_release(stream);
}
