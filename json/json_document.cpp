// Document reader: a whole JSON file read into a tree of json_node records through the building
// operations, and the same for a text, which goes through a body file first.
#include "json/json_internal.h"

#include "foundation/memory.h"
#include "foundation/temporary_names.h"
#include "platform/platform.h"

#include <climits>
#include <memory>
#include <string>

namespace {

// Quoted tokens of a document may be as long as a single allocation allows.
constexpr std::size_t json_document_token_limit = static_cast<std::size_t>(INT_MAX) - 1;
constexpr unsigned json_syntax_error = 3;

enum class json_read_state { start, expect_key, expect_colon, expect_value, in_array, after_value, done, error };

// Three bytes 0xEF 0xBB 0xBF after any whitespace are dropped; the earlier bytes of an incomplete
// mark are lost, and only the last one read is put back.
void json_skip_byte_order_mark(json_stream* stream)
{
    int character = json_next_nonblank(stream);
    if (character == 0xEF) {
        character = json_read_char(stream);
        if (character == 0xBB) {
            character = json_read_char(stream);
            if (character == 0xBF) return;
        }
    }
    json_put_back(stream, character);
}

// Opening a level is refused beyond the last entry of the level table.
bool json_document_room(const json_stream* stream)
{
    return stream->depth + 1 < json_level_count;
}

json_read_state json_document_close(json_stream* stream, json_read_state otherwise)
{
    return json_close_level(stream) == 0 ? json_read_state::done : otherwise;
}

// The parse itself: the state table, one step per structural character or token.
bool json_document_parse(json_stream* stream)
{
    std::string key;
    bool has_key = false;
    json_read_state state = json_read_state::start;
    while (state != json_read_state::done && state != json_read_state::error) {
        int next = json_next_structural(stream);
        json_token_kind token = json_token_kind::none;
        switch (state) {
        case json_read_state::start:  // "{" → object; "[" → array; else error
            if (next == '{') {
                json_open_element_object(stream);
                state = json_read_state::expect_key;
            } else if (next == '[') {
                json_open_anonymous(stream, JSON_ARRAY);
                state = json_read_state::in_array;
            } else {
                state = json_read_state::error;
            }
            break;
        case json_read_state::expect_key:  // token → pending key; "]" or "}" → close; else error
            if (next == 0) {
                token = json_scan_token(stream, json_document_token_limit);
                if (token == json_token_kind::none)
                    state = json_read_state::error;
                else {
                    key.assign(stream->token);
                    has_key = true;
                    state = json_read_state::expect_colon;
                }
            } else if (next == ']' || next == '}') {
                state = json_document_close(stream, json_read_state::after_value);
            } else {
                state = json_read_state::error;
            }
            break;
        case json_read_state::expect_colon:  // ":" → expect value; else error
            state = next == ':' ? json_read_state::expect_value : json_read_state::error;
            break;
        case json_read_state::expect_value:  // token → member; "[" → array; "{" → object; else error
            if (next == 0) {
                token = json_scan_token(stream, json_document_token_limit);
                if (token == json_token_kind::none || !has_key) {
                    state = json_read_state::error;
                    break;
                }
                json_add_scalar(stream, key.c_str(), stream->token, token == json_token_kind::quoted);
                state = json_read_state::after_value;
            } else if ((next == '[' || next == '{') && has_key && json_document_room(stream)) {
                if (next == '[')
                    json_open_array(stream, key.c_str());
                else
                    json_open_object(stream, key.c_str());
                state = next == '[' ? json_read_state::in_array : json_read_state::expect_key;
            } else {
                state = json_read_state::error;
            }
            has_key = false;
            break;
        case json_read_state::in_array:  // "{" → object element; "]" → close; token → element; else error
            if (next == '{' && json_document_room(stream)) {
                json_open_element_object(stream);
                state = json_read_state::expect_key;
            } else if (next == ']') {
                state = json_document_close(stream, json_read_state::after_value);
            } else if (next == 0) {
                token = json_scan_token(stream, json_document_token_limit);
                if (token == json_token_kind::none)
                    state = json_read_state::error;
                else {
                    json_add_scalar(stream, nullptr, stream->token, token == json_token_kind::quoted);
                    state = json_read_state::after_value;
                }
            } else {
                state = json_read_state::error;
            }
            break;
        case json_read_state::after_value:  // end of input → done; "," → next item; "]" or "}" → close; else error
            if (next == -1) {
                state = json_read_state::done;
            } else if (next == ',') {
                const json_node* container = stream->level_nodes[stream->depth];
                bool array = container != nullptr && container->kind == JSON_ARRAY;
                state = array ? json_read_state::in_array : json_read_state::expect_key;
            } else if (next == ']' || next == '}') {
                json_close_level(stream);
            } else {
                state = json_read_state::error;
            }
            break;
        case json_read_state::done:
        case json_read_state::error:
            break;
        }
    }
    return state == json_read_state::done;
}

struct json_text_closer {
    void operator()(char* text) const { liberate(text); }
};

}  // namespace

json_node* json_load_document(const char* file_name)
{
    json_stream* stream = json_stream_open(file_name, json_mode_document, "rb");
    if (stream == nullptr) return nullptr;
    stream->root = json_node_make(JSON_NONE, nullptr, nullptr);
    if (stream->root == nullptr) {
        json_stream_release(stream);
        return nullptr;
    }
    stream->level_nodes[0] = stream->root;
    json_skip_byte_order_mark(stream);
    bool parsed = json_document_parse(stream);
    if (!parsed) std::printf("\nstandard json error : %u\n", json_syntax_error);
    while (stream->depth > 0)
        json_close_level(stream);
    json_node* root = stream->root;
    stream->root = nullptr;
    json_stream_release(stream);
    // Nothing read before an error is kept.
    return parsed ? root : json_free(root);
}

json_node* json_load_text(const char* text)
{
    if (text == nullptr) return nullptr;
    std::unique_ptr<char, json_text_closer> name(rest_temporary_name("json"));
    if (name == nullptr) return nullptr;
    std::FILE* file = platform_open_file(name.get(), "wb");
    if (file == nullptr) return nullptr;
    bool written = std::fprintf(file, "%s\n", text) >= 0;
    written = std::fclose(file) == 0 && written;
    // The caller never learns the file's name, so nobody else could remove it.
    json_node* document = written ? json_load_document(name.get()) : nullptr;
    std::remove(name.get());
    return document;
}
