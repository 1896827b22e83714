// Declarations shared by the files of the XML module only: the character reader under the parse
// loop, and the parse entry the document loader uses to learn where a parse stopped.
#pragma once

#include "xml/xml.h"

// Next character of the input (pushback first), 0 at end of input or at a byte 0.
int xml_read_character(xml_stream* stream);
void xml_push_back(xml_stream* stream, int character);
// Skips tab, line feed and space (handing them to the white-space callback in content);
// gives the next character, pushed back, or 0 at end of input.
int xml_skip_space(xml_stream* stream);
// Reads a word or quoted run into the token buffer; 0, or the code of a token that is too long.
int xml_read_word(xml_stream* stream);

// xml_parse_file with a second user value in user slot 1; final_user receives user slot 0 as the
// parse left it, so the loader can release a tree that never closed.
int xml_parse_with(const char* file_name, xml_callbacks* callbacks, void* user, void* second_user,
                   void** final_user);

// Takes the element out of its parent and sibling list, leaving the rest of both intact.
void xml_unlink(xml_element* element);
// Whether candidate is element itself or one of its ancestors: linking element's subtree below
// it would make the tree a cycle.
bool xml_is_ancestor_or_self(const xml_element* candidate, const xml_element* element);

// The default callbacks of slots 0 to 6.
void xml_install_default_callbacks(xml_callbacks* callbacks);
// Creates the context with its first text buffer; null when memory runs out.
xml_parser_context* xml_create_context();
xml_parser_context* xml_liberate_context(xml_parser_context* context);
