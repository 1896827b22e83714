// The XML module: element tree, streaming parser with its callback table, document loader,
// lookups and attribute readers, entity conversions, builders, writers and renderings.
#pragma once

#include <cstdio>

struct xml_atribute;

struct xml_element {
    xml_element* previous;
    xml_element* next;
    xml_element* parent;
    xml_element* first_child;
    xml_element* last_child;
    xml_atribute* first_atribute;
    xml_atribute* last_atribute;
    char* name;
    char* value;
    void* spare;
};

struct xml_atribute {
    xml_atribute* previous;
    xml_atribute* next;
    char* name;
    char* value;
    xml_element* owner;  // the element whose list holds it, so that a move can take it out first
};

// Codes of the parser, the callbacks and the writers.
constexpr int xml_code_unexpected_character = 2;
constexpr int xml_code_unclosed = 3;
constexpr int xml_code_cannot_open = 4;
constexpr int xml_code_token_too_long = 5;
constexpr int xml_code_no_memory = 27;
constexpr int xml_code_cannot_write = 41;
constexpr int xml_code_nothing_open = 48;
constexpr int xml_code_missing = 50;

// The longest word or quoted run the parser accepts.
constexpr int xml_token_limit = 8191;
constexpr int xml_context_text_step = 8192;
constexpr int xml_user_slots = 64;

// States of the parse loop, in the order of its step tables.
enum class xml_state {
    outside,
    tag_open,
    tag_close,
    content,
    in_tag,
    after_name,
    after_equals,
    end_tag,
    instruction,
    instruction_end,
    declaration,
};

struct xml_stream;

struct xml_parser_context {
    char* text;    // accumulated by the default content callbacks, always terminated
    int capacity;  // bytes allocated for text
    int length;    // bytes of text in use
    int echo;
    void* user[xml_user_slots];
    void* result;
    xml_stream* stream;
};

using xml_text_callback = int (*)(xml_parser_context* context, const char* text);
using xml_character_callback = int (*)(xml_parser_context* context, int character);
using xml_end_callback = int (*)(xml_parser_context* context);
using xml_failure_callback = int (*)(const char* file_name, int code, int line);

// The nine slots of a parse; empty slots 0 to 6 take the default callbacks.
struct xml_callbacks {
    xml_text_callback start_element;     // 0: a start tag's name
    xml_text_callback atribute_name;     // 1: an attribute name inside a start tag
    xml_text_callback atribute_value;    // 2: an attribute value, quotes included
    xml_character_callback white_space;  // 3: tab, line feed or space in content
    xml_text_callback text;              // 4: a word or quoted run in content
    xml_character_callback character;    // 5: any other character in content
    xml_end_callback end_element;        // 6: the ">" that ends an element
    xml_failure_callback failure;        // 7: gives the parse result of a failure
    void* result;                        // 8: written back with the context's result slot
};

constexpr int xml_block_size = 16384;

struct xml_stream {
    xml_callbacks callbacks;
    xml_parser_context* context;
    std::FILE* file;
    char* file_name;
    int line;
    int pushback;
    char token[xml_token_limit + 1];
    int token_length;
    int punctuation;
    xml_state state;
    long long depth;
    int echo;
    // The buffered reader: one block of the file at a time.
    int ended;
    int block_position;
    int block_length;
    unsigned char block[xml_block_size];
};

struct xml_entity {
    const char* entity;
    int code;
};

constexpr int xml_entity_count = 26;
constexpr int xml_entity_decode = 1;
constexpr int xml_entity_encode = 2;
extern const xml_entity xml_entity_table[xml_entity_count];

// Element model.
xml_element* xml_allocate_element();
xml_atribute* xml_allocate_atribute();
xml_element* xml_liberate_element(xml_element* element);
xml_atribute* xml_liberate_atribute(xml_atribute* atribute);
// Both move a node that is linked elsewhere; a child is never linked below itself.
int xml_add_child(xml_element* parent, xml_element* child);
int xml_add_atribute(xml_element* element, xml_atribute* atribute);
int xml_append_text(char** holder, const char* piece, int length);

// Lookups.
xml_element* xml_find_sibling(xml_element* first, const char* name);
xml_element* xml_find_element(xml_element* element, const char* name);
xml_element* xml_search_element(xml_element* element, const char* name);
xml_atribute* xml_find_atribute(xml_element* element, const char* name);

// Attribute readers; the text is the caller's to liberate.
char* xml_atribute_text(const xml_atribute* atribute);
int xml_atribute_number(const xml_atribute* atribute);

// Parsing.
int xml_parse_file(const char* file_name, xml_callbacks* callbacks, void* user);
xml_element* xml_load_document(const char* file_name);
int xml_drop_document(xml_element* root);
int xml_set_echo(int flag);
int xml_set_tolerant(int flag);

// Readers of the text gathered by the default content callbacks; each copy is the caller's.
char* xml_context_text(const xml_parser_context* context);
char* xml_context_path(const xml_parser_context* context);
char* xml_context_decoded(const xml_parser_context* context);
// Reads up to three unsigned decimal numbers (null targets are skipped); gives how many had digits.
int xml_context_numbers(const xml_parser_context* context, unsigned* first, unsigned* second,
                        unsigned* third);
void xml_context_clear(xml_parser_context* context);

// Text conversions.
int xml_replace_text(const char* first_match, const char* source, char* buffer, int size, const char* search,
                     const char* replacement);
char* xml_decode_quotes(char* text);
int xml_convert_entities(char** holder, int direction);

// Builders.
xml_element* add_xml_element(xml_element* parent);
xml_element* xml_add_named_child(xml_element* parent, const char* name);
xml_element* xml_insert_named_child(xml_element* parent, const char* name);
xml_atribute* xml_add_named_atribute(xml_element* element, const char* name, const char* value);
xml_element* xml_copy_element(const xml_element* element);

// Rearranging.
int xml_remove_element(xml_element* element);
int xml_insert_after(xml_element* element, xml_element* new_element);
int xml_insert_chain_after(xml_element* element, xml_element* chain);

// Writers and renderings.
int xml_write_file(const xml_element* element, const char* file_name);
int xml_write_tree(std::FILE* file, const xml_element* element, int level);
int xml_show_tree(const xml_element* element, int level);
int xml_show_html(const xml_element* element, int level);
int xml_dump_element(const xml_element* element);
int xml_indent(std::FILE* file);
int xml_set_indent(int width);
int xml_write_value(std::FILE* file, const char* tag, const char* text);
int xml_write_raw(std::FILE* file, const char* tag, const char* text);
int xml_write_number(std::FILE* file, const char* tag, unsigned number);
int xml_write_encoded(std::FILE* file, const char* text);
int xml_write_quoted(std::FILE* file, const char* format, const char* text);
