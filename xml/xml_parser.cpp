// The parse loop with its word and character steps, xml_parse_file and its codes, and the two
// process-wide switches (echo and tolerant).
#include "foundation/memory.h"
#include "platform/platform.h"
#include "xml/xml_internal.h"

namespace {

// Parses an XML file in one pass and reports what it finds through callbacks, building no tree
// itself. A loop takes a word or, failing that, a single character from the reader, and hands it
// to one of two step functions that together form a state machine over the stream's state and
// depth. A nonzero result from a step or its callback ends the loop and is then turned into the
// caller's code. The stream owns the file, the name copy and the context, so results must be
// copied out before it is released.
int xml_echo_switch = 0;
// Read when a parse ends, not when it starts; nonzero lets input end with elements still open.
int xml_tolerant_switch = 0;

// Picks the state to resume after an end tag, instruction or declaration, since these can stand
// inside an element or outside the root. In "<a><?x?></a>" depth is 1 after "?>", so content
// resumes.
xml_state xml_surrounding_state(const xml_stream* stream)
{
    return stream->depth > 0 ? xml_state::content : xml_state::outside;
}

// Handles a word token according to the state. For <a b="1"/> the word a starts the element, b
// names the attribute, and "1" arrives after the equals sign with its quotes still in the token.
int xml_word_step(xml_stream* stream)
{
    xml_parser_context* context = stream->context;
    const char* word = stream->token;
    switch (stream->state) {
    case xml_state::outside:
        return 0;
    case xml_state::tag_open:
        stream->state = xml_state::in_tag;
        return stream->callbacks.start_element(context, word);
    case xml_state::tag_close:
        return 0;
    case xml_state::content:
        // The result stays 0 here, so a text callback cannot stop the parse this way.
        stream->callbacks.text(context, word);
        return 0;
    case xml_state::in_tag:
        stream->state = xml_state::after_name;
        return stream->callbacks.atribute_name(context, word);
    case xml_state::after_name:
        // An attribute without value followed by another name.
        return stream->callbacks.atribute_name(context, word);
    case xml_state::after_equals:
        stream->state = xml_state::in_tag;
        return stream->callbacks.atribute_value(context, word);
    case xml_state::end_tag:
        // The end tag's name is not compared with the open element: it closes whatever is open.
        stream->state = xml_state::tag_close;
        return 0;
    case xml_state::instruction:
        return 0;
    case xml_state::instruction_end:
        // A word after "?" shows that the question mark did not end the instruction.
        stream->state = xml_state::instruction;
        return 0;
    case xml_state::declaration:
        return 0;
    }
    return 0;
}

// Handles a character that starts no word. Depth rises at the end of a start tag, not at its name,
// and falls at the ">" of an end tag.
int xml_character_step(xml_stream* stream, int c)
{
    xml_parser_context* context = stream->context;
    stream->punctuation = c;
    switch (stream->state) {
    case xml_state::outside:
        if (c == '<') stream->state = xml_state::tag_open;
        return 0;
    case xml_state::tag_open:
        if (c == '/')
            stream->state = xml_state::end_tag;
        else if (c == '?')
            stream->state = xml_state::instruction;
        else if (c == '!')
            stream->state = xml_state::declaration;
        else
            return xml_code_unexpected_character;
        return 0;
    case xml_state::tag_close:
        // The depth test rejects an end tag with nothing open, so depth never drops below zero
        // here.
        if (c != '>' || stream->depth <= 0) return xml_code_unexpected_character;
        stream->depth--;
        // Depth and state are settled before the callback runs; closing the root gives depth 0 and
        // therefore the outside state.
        stream->state = xml_surrounding_state(stream);
        return stream->callbacks.end_element(context);
    case xml_state::content:
        if (c == '<')
            stream->state = xml_state::tag_open;
        else
            stream->callbacks.character(context, c);
        return 0;
    case xml_state::in_tag:
        if (c == '>') {
            stream->depth++;
            stream->state = xml_state::content;
            return 0;
        }
        if (c == '/') {
            // An empty-element tag counts as open until its ">" closes it again.
            stream->depth++;
            stream->state = xml_state::tag_close;
            return 0;
        }
        return xml_code_unexpected_character;
    case xml_state::after_name:
        if (c != '=') return xml_code_unexpected_character;
        stream->state = xml_state::after_equals;
        return 0;
    case xml_state::after_equals:
    case xml_state::end_tag:
        return xml_code_unexpected_character;
    case xml_state::instruction:
        if (c == '?') stream->state = xml_state::instruction_end;
        return 0;
    case xml_state::instruction_end:
        stream->state = c == '>' ? xml_surrounding_state(stream) : xml_state::instruction;
        return 0;
    case xml_state::declaration:
        if (c == '>') stream->state = xml_surrounding_state(stream);
        return 0;
    }
    return 0;
}

// Returns 0 at end of input, otherwise the first nonzero result.
int xml_parse_loop(xml_stream* stream)
{
    for (;;) {
        if (xml_skip_space(stream) == 0) return 0;
        // An empty token means the reader pushed a non-word character back, which the branch below
        // then consumes, so each round makes progress.
        int result = xml_read_word(stream);
        if (result != 0) return result;
        if (stream->token_length > 0) {
            result = xml_word_step(stream);
        } else {
            int c = xml_read_character(stream);
            if (c == 0) return 0;
            result = xml_character_step(stream, c);
        }
        if (result != 0) return result;
    }
}

// Always returns null, which lets a failed creation release and return in one statement.
xml_stream* xml_liberate_stream(xml_stream* stream)
{
    if (stream == nullptr) return nullptr;
    // The file may have failed to open, and fclose does not accept null.
    if (stream->file != nullptr) std::fclose(stream->file);
    xml_liberate_context(stream->context);
    liberate(stream->file_name);
    liberate(stream);
    return nullptr;
}

xml_stream* xml_create_stream(const char* file_name)
{
    auto* stream = static_cast<xml_stream*>(allocate(sizeof(xml_stream), "unknown"));
    if (stream == nullptr) return nullptr;
    stream->file = platform_open_file(file_name, "rb");
    stream->file_name = allocate_string(file_name);
    stream->context = xml_create_context();
    // One test covers all three acquisitions; whichever succeeded are released together.
    if (stream->file == nullptr || stream->file_name == nullptr || stream->context == nullptr)
        return xml_liberate_stream(stream);
    stream->state = xml_state::outside;
    // The switch is copied at creation, so changing it during a parse affects only later streams.
    stream->echo = xml_echo_switch;
    stream->context->echo = xml_echo_switch;
    stream->context->stream = stream;
    return stream;
}

// Turns the loop's result into the public code. "<a><b></b>" ends with depth 1 and gives
// xml_code_unclosed, or 0 when tolerant; this case bypasses the failure callback.
int xml_parse_code(int result, const xml_stream* stream, const xml_callbacks* callbacks)
{
    if (result == 0) return stream->depth > 0 && xml_tolerant_switch == 0 ? xml_code_unclosed : 0;
    // A callback that found nothing open ended the parse early, which is not a failure.
    if (result == xml_code_nothing_open) return 0;
    // The callback's return value replaces the code, so returning 0 reports success. The file name
    // belongs to the stream and is released soon after the call.
    if (callbacks != nullptr && callbacks->failure != nullptr)
        return callbacks->failure(stream->file_name, result, stream->line);
    return result;
}

}  // namespace

int xml_parse_with(const char* file_name, xml_callbacks* callbacks, void* user, void* second_user,
                   void** final_user)
{
    if (file_name == nullptr) return xml_code_cannot_open;
    xml_stream* stream = xml_create_stream(file_name);
    if (stream == nullptr) return xml_code_cannot_open;
    // Defaults go in first and the caller's non-null entries override them one by one, so a null
    // entry keeps its default.
    xml_install_default_callbacks(&stream->callbacks);
    if (callbacks != nullptr) {
        xml_callbacks& own = stream->callbacks;
        if (callbacks->start_element != nullptr) own.start_element = callbacks->start_element;
        if (callbacks->atribute_name != nullptr) own.atribute_name = callbacks->atribute_name;
        if (callbacks->atribute_value != nullptr) own.atribute_value = callbacks->atribute_value;
        if (callbacks->white_space != nullptr) own.white_space = callbacks->white_space;
        if (callbacks->text != nullptr) own.text = callbacks->text;
        if (callbacks->character != nullptr) own.character = callbacks->character;
        if (callbacks->end_element != nullptr) own.end_element = callbacks->end_element;
    }
    stream->context->user[0] = user;
    stream->context->user[1] = second_user;
    int result = xml_parse_loop(stream);
    // Copied before the stream and its context are released. When the stream cannot be created,
    // neither this field nor final_user is written.
    if (callbacks != nullptr) callbacks->result = stream->context->result;
    // Read back from the context, so a pointer replaced by a callback during the parse reaches the
    // caller.
    if (final_user != nullptr) *final_user = stream->context->user[0];
    // Must precede the release, because it reads the stream's depth, line and file name.
    int code = xml_parse_code(result, stream, callbacks);
    xml_liberate_stream(stream);
    return code;
}

int xml_parse_file(const char* file_name, xml_callbacks* callbacks, void* user)
{
    return xml_parse_with(file_name, callbacks, user, nullptr, nullptr);
}

// Returns the new setting, not the previous one.
int xml_set_echo(int flag)
{
    xml_echo_switch = flag;
    return flag;
}

int xml_set_tolerant(int flag)
{
    xml_tolerant_switch = flag;
    return flag;
}
