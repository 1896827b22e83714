// JSON module: the document reader and its lookups, the pull reader, the building operations,
// the tree writer, the document builder and the streaming writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Node kinds.
constexpr std::int32_t JSON_NONE = 0;  // document root: one child, the top-level container
constexpr std::int32_t JSON_STRING = 1;
constexpr std::int32_t JSON_NUMBER = 2;
constexpr std::int32_t JSON_LITERAL = 3;
constexpr std::int32_t JSON_ARRAY = 4;
constexpr std::int32_t JSON_OBJECT = 5;
constexpr std::int32_t JSON_REAL = 6;

// Pull reader events.
constexpr int JSON_KEY = 1;
constexpr int JSON_VALUE = 2;
constexpr int JSON_OBJECT_START = 3;
constexpr int JSON_ARRAY_START = 4;
constexpr int JSON_END = 5;
constexpr int JSON_ERROR = 6;

// Module flags (json_set_flags).
constexpr std::uint32_t JSON_ECHO = 1;             // every character read is also printed
constexpr std::uint32_t JSON_SORTED_ELEMENTS = 2;  // array elements kept in order of their texts

// Stream modes.
constexpr std::uint32_t json_mode_pull = 0;
constexpr std::uint32_t json_mode_document = 1;
constexpr std::uint32_t json_mode_builder = 2;
constexpr std::uint32_t json_mode_writer = 130;

// Level tables: level 0 is the outermost, so 1023 levels can sit below it.
constexpr int json_level_count = 1024;

// One node of a document. A node owns its name, its value and its children.
struct json_node {
    json_node* previous;
    json_node* next;
    json_node* parent;  // only for containers appended as anonymous children
    json_node* first_child;
    json_node* last_child;
    std::int32_t kind;
    char* name;   // null for the root, array elements and anonymous containers
    char* value;  // null for containers and the root
};

// State of one reader, builder or streaming writer.
// Where a pull reader without a file takes its bytes: up to capacity bytes into area, 0 at the end
// (a source that fails also gives 0 and keeps the reason itself).
using json_source_function = std::size_t (*)(void* context, unsigned char* area, std::size_t capacity);

struct json_stream {
    char* path;
    std::FILE* file;
    json_source_function source;  // read instead of file when set
    void* source_context;
    std::int32_t depth;
    std::uint32_t mode;
    std::int32_t pushback;  // one character put back; 0 means none
    std::int32_t end;       // -1 once the end of the file has been read
    std::int32_t state;     // pull reader state
    unsigned char level_kinds[json_level_count];
    json_node* root;
    json_node* level_nodes[json_level_count];
    // Readers only: the file is read in blocks, and a token is collected in an area the stream
    // keeps, so that reading costs no system call per character and no allocation per token.
    unsigned char* block;
    std::size_t block_next;
    std::size_t block_held;
    char* token;
    std::size_t token_capacity;
    std::size_t token_length;
};

// Document reader and lookups.
json_node* json_load_document(const char* file_name);
// Reads a text through a body file under "rest/", removed again once the text is read.
json_node* json_load_text(const char* text);
json_node* json_find(json_node* node, const char* name);
const char* json_find_value(json_node* node, const char* name);
json_node* json_free(json_node* node);
std::uint32_t json_set_flags(std::uint32_t flags);

// The next token of a reader as an owned text: a quoted token keeps its two quotes, a bare token
// is a number or a word. Null when no token can be read.
char* json_read_token(json_stream* stream);

// Pull reader: one event per call; keys and values arrive in buffer, and a text that does not fit
// in capacity bytes (terminating zero included) gives JSON_ERROR.
json_stream* json_pull_open(const char* file_name);
// The same over bytes that arrive from a source (a download being read); name is kept as the path.
json_stream* json_pull_open_source(const char* name, json_source_function source, void* context);
int json_pull_next(json_stream* stream, char* buffer, int capacity);
json_stream* json_pull_close(json_stream* stream);

// Building operations on the container at the stream's current level. Those that create a node
// give 1, or 0 when it could not be made. An open that cannot make its node still opens a level
// (holding nothing) so that the caller's json_close_level stays balanced; an open beyond the last
// level gives 0 and leaves the depth as it is.
int json_open_element_object(json_stream* stream);
int json_open_object(json_stream* stream, const char* name);
int json_open_array(json_stream* stream, const char* name);
int json_close_level(json_stream* stream);
int json_add_string(json_stream* stream, const char* name, const char* text);
int json_add_number(json_stream* stream, const char* name, std::uint32_t number);
int json_add_real(json_stream* stream, const char* name, double number);
int json_add_literal(json_stream* stream, const char* name, const char* text);
int json_add_string_element(json_stream* stream, const char* text);
int json_add_number_element(json_stream* stream, std::uint32_t number);
int json_add_real_element(json_stream* stream, double number);
int json_add_literal_element(json_stream* stream, const char* text);
int json_add_member_text(json_stream* stream, const char* key, const char* value);
int json_add_element_text(json_stream* stream, const char* token);

// Tree writer.
// A text between double quotes as JSON wants it: quote, backslash and control characters escaped,
// well-formed UTF-8 written as it is, and each broken sequence replaced by U+FFFD, so that the
// result is always valid UTF-8 and no byte after a broken one is lost.
void json_write_text(std::FILE* file, const char* text);
int json_write_node(std::FILE* file, const json_node* node);
int json_save_document(const json_node* document, const char* file_name);
int json_save_node(const json_node* node, const char* file_name);
void json_print_node(const json_node* node);

// Document builder: the file is written when the builder is closed.
json_stream* json_create(const char* file_name);
int json_include_document(json_stream* stream, const char* name, const char* file_name);
json_stream* json_close(json_stream* stream);

// Streaming writer.
json_stream* json_writer_open(const char* file_name);
json_stream* json_writer_close(json_stream* stream);
int json_writer_end(json_stream* stream);
int json_writer_object(json_stream* stream);
int json_writer_name(json_stream* stream, const char* name);
int json_writer_string(json_stream* stream, const char* text);
int json_writer_integer(json_stream* stream, std::int32_t number);
int json_writer_real(json_stream* stream, double number);
int json_writer_raw(json_stream* stream, const char* text);
int json_writer_string_member(json_stream* stream, const char* name, const char* text);
int json_writer_integer_member(json_stream* stream, const char* name, std::int32_t number);
int json_writer_real_member(json_stream* stream, const char* name, double number);
int json_writer_raw_member(json_stream* stream, const char* name, const char* text);
int json_writer_array_member(json_stream* stream, const char* name);
int json_writer_object_member(json_stream* stream, const char* name);
