// Internals shared by the files of the JSON module: the life of a stream, character input, the
// token scanner and the placement of nodes. Nothing outside json/ includes this header.
#pragma once

#include "json/json.h"

#include <cstddef>
#include <cstdint>

// The module flags word (JSON_ECHO, JSON_SORTED_ELEMENTS).
extern std::uint32_t json_flags;

// Readers take the file in blocks of this size: few system calls, and a constant footprint.
constexpr std::size_t json_block_size = 256 * 1024;

// A bare token (number or word) is collected in a fixed area of 1024 bytes.
constexpr std::size_t json_bare_token_limit = 1023;

// A zeroed stream with a copy of the file name and the file opened with open_mode; readers also get
// their block area. Null when anything fails (nothing is left behind).
json_stream* json_stream_open(const char* file_name, std::uint32_t mode, const char* open_mode);
// Closes the file and releases the stream's own areas and the stream (not its document).
json_stream* json_stream_release(json_stream* stream);

// Character input: a byte 0..255, or -1 at the end of the file.
int json_read_char(json_stream* stream);
void json_put_back(json_stream* stream, int character);
// The next character that is not whitespace.
int json_next_nonblank(json_stream* stream);
// Skips whitespace; gives -1, 0, ",", ":", "[", "]", "{" or "}", where 0 means that a token follows.
int json_next_structural(json_stream* stream);

enum class json_token_kind { none, quoted, bare };
// A quoted token without escapes that lies whole in the block, copied into buffer with its
// terminating zero when it fits limit bytes; false (nothing read, buffer untouched) otherwise.
bool json_take_plain_quoted(json_stream* stream, char* buffer, std::size_t limit);
// Reads the next token into the stream's token area: the decoded contents of a quoted token (without
// its quotes), or a bare token as read. A token longer than limit bytes gives none, and so does a
// token the grammar refuses or the end of the input inside a token.
json_token_kind json_scan_token(json_stream* stream, std::size_t limit);

// A node of the given kind holding copies of name and value (either may be null); null when a copy
// or the node cannot be made.
json_node* json_node_make(std::int32_t kind, const char* name, const char* value);
// Member order: before the first named child whose name is greater; an equal name is replaced.
void json_place_member(json_node* container, json_node* member);
// Element order: appended, or placed by value text under JSON_SORTED_ELEMENTS.
void json_place_element(json_node* container, json_node* element);
// Anonymous containers are appended and remember their parent.
void json_append_anonymous(json_node* container, json_node* child);
// Takes a node out of its sibling list and, when it records one, its parent's child list.
void json_detach(json_node* container, json_node* node);

// An anonymous container appended to the current one as the next level (json_open_element_object).
int json_open_anonymous(json_stream* stream, std::int32_t kind);
// A scalar from a token's text: a member when name is given, an element otherwise. A quoted token
// (given without its quotes) is a string; true, false and null are literals; anything else a number.
int json_add_scalar(json_stream* stream, const char* name, const char* text, bool quoted);

// A token as a signed 32-bit integer: leading whitespace, an optional sign and decimal digits,
// clamped to the signed 32-bit range; no digits give 0.
std::int32_t json_token_integer(const char* token);
