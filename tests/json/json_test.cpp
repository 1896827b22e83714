// Tests of the JSON module: tokens, the pull reader, the document reader and lookups, the building
// operations and the three writers.
#include "foundation/memory.h"
#include "tests/support/test_support.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Notes the counters at the start of a scenario; balanced() tells whether everything was given back.
struct allocation_mark {
    // Both counters run for the whole process, so a scenario is judged by their growth since the
    // mark; blocks that were open before it do not matter.
    std::uint64_t made = allocations;
    std::uint64_t freed = liberations;
    bool balanced() const { return allocations - made == liberations - freed; }
};

// Ample for the short documents here, yet far below the 300000 characters of the giant token,
// which is therefore refused with this default.
constexpr int pull_capacity = 16000;

// The events of a pull reader over a file, written as "key:a", "value:1", "{", "[", "end", "error",
// up to and including the first error.
std::vector<std::string> pull_events(const std::string& content, int capacity = pull_capacity)
{
    write_file("pull.json", content);
    std::vector<std::string> events;
    json_stream* stream = json_pull_open("pull.json");
    // Opening fails for a file that does not begin with an object or array; the marker keeps that
    // apart from an error found while reading.
    if (stream == nullptr) return {"no stream"};
    // Exactly capacity bytes, so the sanitizer build catches a write past the caller's buffer.
    std::vector<char> buffer(capacity > 0 ? capacity : 1, 0);
    // The bound ends the test even if the reader were never to report an error. A capacity of 0
    // still gets one zero byte, so the text built below is valid and empty.
    for (int limit = 0; limit < 100000; limit++) {
        int event = json_pull_next(stream, buffer.data(), capacity);
        // Taken for each event, although only keys and values use it; after the others the buffer
        // may still hold an older text.
        std::string text(buffer.data());
        if (event == JSON_KEY)
            events.push_back("key:" + text);
        else if (event == JSON_VALUE)
            events.push_back("value:" + text);
        else if (event == JSON_OBJECT_START)
            events.push_back("{");
        else if (event == JSON_ARRAY_START)
            events.push_back("[");
        else if (event == JSON_END)
            events.push_back("end");
        else
            events.push_back(event == JSON_ERROR ? "error" : "event " + std::to_string(event));
        // An error is final, and it also follows the end of the input, so each sequence finishes
        // with one "error".
        if (event == JSON_ERROR) break;
    }
    // Closing on the way out gives back the reader's memory after a broken document too, which the
    // tests with an allocation_mark rely on.
    stream = json_pull_close(stream);
    return events;
}

using events = std::vector<std::string>;

// The outermost bracket is consumed by the opening and gives no event. Its closing gives "end",
// the end of the input gives another "end", and the call after that gives "error". So "{}" reads
// as end, end, error.
TEST(json_pull, events_of_documents)
{
    scratch_directory scratch;
    struct pull_case {
        const char* text;
        events expected;
    };
    // Values arrive as bare text: the string "two" and the word true are both plain values, and
    // their type is not passed on. An escaped slash keeps its backslash, while the other short
    // escapes are decoded.
    const pull_case cases[] = {
        {R"({"a":{},"b":1})", {"key:a", "{", "end", "key:b", "value:1", "end", "end", "error"}},
        {R"({"s":"x y","n":-2.5})", {"key:s", "value:x y", "key:n", "value:-2.5", "end", "end", "error"}},
        {"[1,\"two\",true,null,{\"k\":false}]",
         {"value:1", "value:two", "value:true", "value:null", "{", "key:k", "value:false", "end", "end", "end",
          "error"}},
        {R"({"l":[{"a":[]},{}],"z":{"y":{"x":"w"}}})",
         {"key:l", "[",     "{", "key:a", "[",       "end", "end", "{",   "end", "end",  "key:z",
          "{",     "key:y", "{", "key:x", "value:w", "end", "end", "end", "end", "error"}},
        {" \t\r\n\b\f{ \"a\" : 1 }", {"key:a", "value:1", "end", "end", "error"}},
        // Keys may be bare tokens; the words are not checked.
        {"{true:tru,12:-.5}", {"key:true", "value:tru", "key:12", "value:-.5", "end", "end", "error"}},
        {R"({"e":"a\"b\\c\/d\b\f\n\r\t"})", {"key:e", "value:a\"b\\c\\/d\b\f\n\r\t", "end", "end", "error"}},
        {R"({"u":"caf\u00e9 \u20ac \u0041"})", {"key:u", "value:caf\xC3\xA9 \xE2\x82\xAC A", "end", "end", "error"}},
        // Upper-case hexadecimal letters end a code-point escape and are dropped.
        {R"({"u":"\u00Ex"})", {"key:u", "value:", "end", "end", "error"}},
        {"{}", {"end", "end", "error"}},
        {"[]", {"end", "end", "error"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pull_events(c.text), c.expected) << c.text;
}

// The events before the fault are still delivered, so a caller may have acted on part of a broken
// document. In 1.5e3 the value 1.5 arrives first and the e then fails as an unexpected character.
// An array directly inside an array is refused.
TEST(json_pull, syntax_errors)
{
    scratch_directory scratch;
    struct pull_case {
        const char* text;
        events expected;
    };
    // Watch the fourth last kind of case: text after the closing bracket gives one "end" for the
    // container and then the error in place of the second "end".
    const pull_case cases[] = {
        {"[[1]]", {"error"}},
        {R"({"a" 1})", {"key:a", "error"}},
        {R"({"a":})", {"key:a", "error"}},
        {R"({"a":1 "b":2})", {"key:a", "value:1", "error"}},
        {R"({"x":1.5e3})", {"key:x", "value:1.5", "error"}},
        {R"({"x":+1})", {"key:x", "error"}},
        {R"({"x":"open)", {"key:x", "error"}},
        {R"({"x":"ends in escape\)", {"key:x", "error"}},
        {"{\"x\":1", {"key:x", "error"}},  // a bare token must be followed by something
        {"{\"x\":true", {"key:x", "error"}},
        {"{\"x\":1\v}", {"key:x", "value:1", "error"}},  // vertical tab is not whitespace
        {"{\"x\":yes}", {"key:x", "error"}},
        {"{,}", {"error"}},
        {"{\"a\":1}x", {"key:a", "value:1", "end", "error"}},
        {"{", {"error"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pull_events(c.text), c.expected) << c.text;
}

TEST(json_pull, open_refuses_other_starts)
{
    scratch_directory scratch;
    // The first character after whitespace must be an opening bracket. A byte order mark is
    // refused here, although json_load_document skips one.
    const char* texts[] = {"", "  ", "1", "\"a\"", "\xEF\xBB\xBF{}", "}"};
    for (const char* text : texts)
        EXPECT_EQ(pull_events(text), events{"no stream"}) << text;
    // A missing file and a null name must give null without leaving a block allocated.
    allocation_mark mark;
    EXPECT_EQ(json_pull_open("missing.json"), nullptr);
    EXPECT_EQ(json_pull_open(nullptr), nullptr);
    EXPECT_TRUE(mark.balanced());
}

// A failed call does not touch the caller's buffer, so the key "a" is still readable after the
// error. The reader then stays in the error state: calling again gives the error again and not a
// later part of the text.
TEST(json_pull, error_leaves_the_buffer_and_stays)
{
    scratch_directory scratch;
    write_file("pull.json", R"({"a":"unterminated and long)");
    json_stream* stream = json_pull_open("pull.json");
    ASSERT_NE(stream, nullptr);
    char buffer[64];
    ASSERT_EQ(json_pull_next(stream, buffer, sizeof buffer), JSON_KEY);
    EXPECT_STREQ(buffer, "a");
    EXPECT_EQ(json_pull_next(stream, buffer, sizeof buffer), JSON_ERROR);
    EXPECT_STREQ(buffer, "a");
    EXPECT_EQ(json_pull_next(stream, buffer, sizeof buffer), JSON_ERROR);
    EXPECT_EQ(json_pull_close(stream), nullptr);
}

// Keys and values that do not fit the caller's buffer are refused, never cut or written past it.
TEST(json_pull, texts_longer_than_the_buffer)
{
    scratch_directory scratch;
    // The capacity includes the terminating zero, so 7 characters fit and 8 do not. The same limit
    // holds for keys, strings and bare tokens.
    constexpr int capacity = 8;
    const std::string fits(capacity - 1, 'k');
    const std::string too_long(capacity, 'k');
    struct pull_case {
        std::string text;
        events expected;
    };
    const pull_case cases[] = {
        {"{\"" + fits + "\":1}", {"key:" + fits, "value:1", "end", "end", "error"}},
        {"{\"" + too_long + "\":1}", {"error"}},
        {"{\"a\":\"" + too_long + "\"}", {"key:a", "error"}},
        {"{\"a\":" + std::string(capacity, '1') + "}", {"key:a", "error"}},
        {"{\"a\":" + std::string(capacity - 1, '1') + "}",
         {"key:a", "value:" + std::string(capacity - 1, '1'), "end", "end", "error"}},
        // Escapes count by the bytes they decode to: six UTF-8 bytes fit in 8.
        {R"({"a":"\u20ac\u20ac"})", {"key:a", "value:\xE2\x82\xAC\xE2\x82\xAC", "end", "end", "error"}},
        {R"({"a":"\u20ac\u20acx"})",
         {"key:a",
          "value:\xE2\x82\xAC\xE2\x82\xAC"
          "x",
          "end", "end", "error"}},
        {R"({"a":"\u20ac\u20acxy"})", {"key:a", "error"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got = pull_events(c.text, capacity);
        EXPECT_EQ(got, c.expected) << c.text;
    }
    // With no capacity there is no room even for the terminator, so the first key already fails.
    EXPECT_EQ(pull_events("{\"a\":1}", 0), events{"error"});
}

// Giant strings cross many blocks of the reader; bare tokens stop at 1023 characters.
TEST(json_pull, giant_tokens)
{
    scratch_directory scratch;
    std::string giant;
    // The repeating pattern makes a lost, doubled or misplaced piece visible, which a run of one
    // letter would show only by its length.
    for (int i = 0; giant.size() < 300000; i++)
        giant += "0123456789abcdef"[i % 16];
    allocation_mark mark;
    EXPECT_EQ(pull_events("{\"g\":\"" + giant + "\"}", 400000),
              (events{"key:g", "value:" + giant, "end", "end", "error"}));
    // The same document with the default buffer: the key "g" fits, its value does not. As a key
    // the giant text fails at once, so no event comes before the error.
    EXPECT_EQ(pull_events("{\"g\":\"" + giant + "\"}"), (events{"key:g", "error"}));
    EXPECT_EQ(pull_events("{\"" + giant + "\":1}"), (events{"error"}));
    // The limit of bare tokens is separate from the caller's buffer: 1024 digits would fit its
    // 16000 bytes and are refused all the same. The word below is one t and 1023 r, again 1024
    // characters.
    const std::string bare_fits(1023, '7');
    const std::string bare_too_long(1024, '7');
    EXPECT_EQ(pull_events("{\"n\":" + bare_fits + "}"), (events{"key:n", "value:" + bare_fits, "end", "end", "error"}));
    EXPECT_EQ(pull_events("{\"n\":" + bare_too_long + "}"), (events{"key:n", "error"}));
    EXPECT_EQ(pull_events("{\"n\":t" + std::string(1023, 'r') + "}"), (events{"key:n", "error"}));
    EXPECT_TRUE(mark.balanced());
}

// Strings full of escapes and strings whose escape straddles a block boundary.
TEST(json_pull, escapes_across_blocks)
{
    scratch_directory scratch;
    std::string written, decoded;
    // Each group of three is nine characters in the file, two, six and one, and decodes to four
    // bytes. 40000 steps give 119999 characters in the file and 53333 decoded bytes, well within
    // the buffer of 200000.
    for (int i = 0; i < 40000; i++) {
        written += i % 3 == 0 ? "\\n" : i % 3 == 1 ? "\\u00e9" : "z";
        decoded += i % 3 == 0 ? "\n" : i % 3 == 1 ? "\xC3\xA9" : "z";
    }
    EXPECT_EQ(pull_events("{\"e\":\"" + written + "\"}", 200000),
              (events{"key:e", "value:" + decoded, "end", "end", "error"}));
    for (std::size_t shift = 65530; shift < 65540; shift++) {
        std::string padding(shift, ' ');
        EXPECT_EQ(pull_events(padding + "{\"e\":\"a\\u20acb\\\"c\"}"), (events{"key:e",
                                                                               "value:a\xE2\x82\xAC"
                                                                               "b\"c",
                                                                               "end", "end", "error"}))
            << shift;
    }
}

// The level table holds 1024 levels, the outermost one included; deeper nesting is an error.
TEST(json_pull, nesting_limit)
{
    scratch_directory scratch;
    std::string objects_fit;
    // Each pass adds one open object. The 1023 of them and the empty object in the middle make the
    // 1024 levels that just fit.
    for (int i = 0; i < 1023; i++)
        objects_fit += "{\"a\":";
    objects_fit += "{}" + std::string(1023, '}');
    std::vector<std::string> got = pull_events(objects_fit);
    // 1023 keys, 1023 starts, the inner end, 1023 ends, the end of the input and the error.
    ASSERT_EQ(got.size(), 1023u * 3 + 3);
    // The last three events are the closing of the outermost object, the end of the input and the
    // error.
    EXPECT_EQ(got[got.size() - 3], "end");
    EXPECT_EQ(got.back(), "error");

    std::string objects_too_deep;
    for (int i = 0; i < 1024; i++)
        objects_too_deep += "{\"a\":";
    objects_too_deep += "{}" + std::string(1024, '}');
    got = pull_events(objects_too_deep);
    // One level more: 1024 keys are delivered but only 1023 starts, because the innermost object
    // is refused right after its key. With the error that is 2048 events.
    ASSERT_EQ(got.size(), 1023u * 2 + 1 + 1);
    EXPECT_EQ(got[got.size() - 2], "key:a");
    EXPECT_EQ(got.back(), "error");

    // A top-level array is level 1, so one level less fits below it.
    std::string arrays = "[";
    for (int i = 0; i < 1022; i++)
        arrays += "{\"a\":";
    got = pull_events(arrays + "1" + std::string(1022, '}') + "]");
    EXPECT_EQ(got[got.size() - 2], "end");
    // The opening text holds the array and 1022 objects. One object more is refused, so the last
    // event before the error is the key that was to hold it.
    got = pull_events(arrays + "{\"a\":1" + std::string(1023, '}') + "]");
    EXPECT_EQ(got.back(), "error");
    EXPECT_EQ(got[got.size() - 2], "key:a");
}

TEST(json_pull, echo_prints_what_is_read)
{
    scratch_directory scratch;
    write_file("pull.json", "{\"a\" : 12}");
    json_stream* stream = json_pull_open("pull.json");
    ASSERT_NE(stream, nullptr);
    // The flags are global to the module, so the old ones are kept and put back once the reading
    // is done. Echo is switched on after the opening, which is why the first brace is missing from
    // the expected text.
    std::uint32_t previous = json_set_flags(JSON_ECHO);
    capture_console();
    char buffer[16];
    // The loop has no body: the events do not matter, only what reading them echoes.
    while (json_pull_next(stream, buffer, sizeof buffer) != JSON_ERROR) {
    }
    std::string echoed = captured_console();
    json_set_flags(previous);
    stream = json_pull_close(stream);
    // Characters put back are given, and echoed, again: the tokenizer puts back the first character
    // of a token once more before it reads a bare token.
    EXPECT_EQ(echoed, "\"\"a\" : 1112}}");
}

// Covers both ways out, a document read to its end and one broken off inside a string; either must
// give back all it allocated.
TEST(json_pull, counters_balance)
{
    scratch_directory scratch;
    allocation_mark mark;
    pull_events(R"({"a":[1,2,{"b":"c"}],"d":"e"})");
    pull_events(R"({"a":"broken)");
    EXPECT_TRUE(mark.balanced());
}

TEST(json_tokens, owned_token_texts)
{
    scratch_directory scratch;
    write_file("tokens.json", "{ \"a\\n\" tru\"e -12.5/ \"\" 7");
    allocation_mark mark;
    json_stream* stream = json_pull_open("tokens.json");
    ASSERT_NE(stream, nullptr);
    // A quoted token keeps its quotes; a word runs up to whitespace; a number stops at "/".
    const char* expected[] = {"\"a\n\"", "tru\"e", "-12.5"};
    for (const char* text : expected) {
        // Each token is a separate block that belongs to the caller. Escapes are already decoded
        // in it, so the expected text holds a real line feed.
        char* token = json_read_token(stream);
        ASSERT_NE(token, nullptr);
        EXPECT_STREQ(token, text);
        token = liberate(token);
    }
    // Null means that the next character cannot begin a token, not that the file is at its end: an
    // empty string and a 7 still follow.
    EXPECT_EQ(json_read_token(stream), nullptr);  // "/" starts no token
    stream = json_pull_close(stream);
    EXPECT_TRUE(mark.balanced());
}

// A document in a compact form: objects {name:...}, arrays [...], strings in quotes, numbers
// after "#", literals as they are, reals after "~".
std::string shape(const json_node* node)
{
    std::string text;
    // A null name means an element or container without a name. An empty name is a real one and
    // shows as a lone colon, as in "{:#1}".
    if (node->name != nullptr) text += std::string(node->name) + ":";
    switch (node->kind) {
    case JSON_STRING:
        return text + "\"" + node->value + "\"";
    case JSON_NUMBER:
        return text + "#" + node->value;
    case JSON_LITERAL:
        return text + node->value;
    case JSON_REAL:
        return text + "~" + node->value;
    case JSON_ARRAY:
    case JSON_OBJECT:
    case JSON_NONE: {
        std::string inner;
        for (const json_node* child = node->first_child; child != nullptr; child = child->next) {
            if (!inner.empty()) inner += ",";
            inner += shape(child);
            // Every list must read the same backwards.
            if (child->next != nullptr && child->next->previous != child) return "broken links";
        }
        // The root is of kind JSON_NONE and only holds the top-level container, so it adds no
        // brackets of its own.
        if (node->kind == JSON_NONE) return inner;
        return text + (node->kind == JSON_ARRAY ? "[" + inner + "]" : "{" + inner + "}");
    }
    default:
        return text + "kind " + std::to_string(node->kind);
    }
}

// Loads content from a file; gives the document's shape, or "error" plus what was printed.
std::string load_shape(const std::string& content)
{
    write_file("document.json", content);
    // Capturing starts before the load so that its message becomes part of the result. The printed
    // text is added on success too, so an unexpected message makes a valid case fail.
    capture_console();
    json_node* document = json_load_document("document.json");
    std::string printed = captured_console();
    if (document == nullptr) return "error" + printed;
    std::string result = shape(document);
    // The link up to the root is checked here because shape follows only the links downwards and
    // sideways.
    if (document->first_child != nullptr && document->first_child->parent != document) result += " (no parent)";
    document = json_free(document);
    return result + printed;
}

// The first word comes from load_shape, the rest is what the loader prints. The tests expect this
// same line for syntax errors and for nesting that is too deep.
const std::string error_line = "error\nstandard json error : 3\n";

// Members come out sorted by name, and of two with the same name the later one stays. Array
// elements keep their order and their duplicates.
TEST(json_document, valid_texts)
{
    scratch_directory scratch;
    struct document_case {
        std::string text;
        std::string shape;
    };
    // Numbers are held as 32-bit signed values and limited to that range: 4294967295 becomes
    // 2147483647 and -2147483649 becomes -2147483648. A fraction is cut, 2.5 to 2. An unquoted
    // word other than true, false and null counts as a number and gives 0.
    const document_case cases[] = {
        {R"({"b":1,"a":2,"b":3})", "{a:#2,b:#3}"},
        {R"({"n":-1,"m":-2147483649,"l":4294967295,"z":0})", "{l:#2147483647,m:#-2147483648,n:#-1,z:#0}"},
        {R"({"x":2.5,"y":nil,"w":tru})", "{w:#0,x:#2,y:#0}"},
        {R"(["a","b"])", "[\"a\",\"b\"]"},
        {R"(["b","a","b",2,true])", "[\"b\",\"a\",\"b\",#2,true]"},
        {R"({"t":true,"q":"true","f":false,"z":null})", "{f:false,q:\"true\",t:true,z:null}"},
        {R"({"s":"caf\u00e9","t":"a\/b","e":"","c":"x\"\\\b\f\n\r\ty"})",
         "{c:\"x\"\\\b\f\n\r\ty\",e:\"\",s:\"caf\xC3\xA9\",t:\"a\\/b\"}"},
        {R"({"l":[1,{"b":2,"a":1},"x"],"o":{}})", "{l:[#1,{a:#1,b:#2},\"x\"],o:{}}"},
        {R"({"a":{"x":1},"a":[2]})", "{a:[#2]}"},
        {R"({"":1,"b":{"":2}})", "{:#1,b:{:#2}}"},
        {"{true:1,12:\"k\"}", "{12:\"k\",true:#1}"},
        {"\b\f\t\r\n {\n\"a\" :\t1 }\n", "{a:#1}"},
        {"\xEF\xBB\xBF{\"a\":1}", "{a:#1}"},
        {"  \xEF\xBB\xBF[]", "[]"},
        {"\xEF\xBB{}", "{}"},  // the bytes of an incomplete mark are lost
        {"{}", "{}"},
        {"[]", "[]"},
        {"{\"a\":{\"b\":1]}", "{a:{b:#1}}"},  // a closing bracket closes whatever level is open
        {"{\"a\":1,}", "{a:#1}"},
        {"{\"n\":" + std::string(1023, '9') + "}", "{n:#2147483647}"},
    };
    allocation_mark mark;
    for (const auto& c : cases)
        EXPECT_EQ(load_shape(c.text), c.shape) << c.text;
    // Also proves that a replaced member is freed with all below it, as when the array takes the
    // place of the object under "a".
    EXPECT_TRUE(mark.balanced());
}

TEST(json_document, syntax_errors)
{
    scratch_directory scratch;
    const std::string texts[] = {
        "",
        "   ",
        "[[1]]",
        R"({"x":1.5e3})",
        R"({"a" 1})",
        R"({"a":})",
        R"({"a":1 "b":2})",
        R"({"a":"open)",
        "{\"a\":1",
        "{\"a\":tru",
        "{\"a\":1}x",
        "{\"a\":1\v}",
        "{\"a\":+1}",
        "{\"a\":yes}",
        "x",
        "\"a\"",
        "1",
        "{\"n\":" + std::string(1024, '9') + "}",
        "{\"w\":t" + std::string(1023, 'r') + "}",
        "{\"a\":\"\\",
    };
    // The trees are half built when the fault is found; the loader must free them itself, since
    // the caller receives only null.
    allocation_mark mark;
    for (const auto& text : texts)
        EXPECT_EQ(load_shape(text), error_line) << text;
    EXPECT_TRUE(mark.balanced());
    // A file that cannot be opened and a null name return null without a message, unlike a text
    // that does not parse.
    capture_console();
    EXPECT_EQ(json_load_document("missing.json"), nullptr);
    EXPECT_EQ(json_load_document(nullptr), nullptr);
    EXPECT_EQ(captured_console(), "");
}

// The top-level container is level 1 of a document, so 1023 containers fit and 1024 do not.
TEST(json_document, nesting_limit)
{
    scratch_directory scratch;
    // Builds the given number of containers, the innermost one being "{}". Objects and arrays
    // alternate because an array directly inside an array would be refused for that reason, not
    // for its depth. The second loop runs backwards so that each bracket is closed by its own
    // kind.
    auto nested = [](int containers) {
        std::string text;
        for (int i = 1; i < containers; i++)
            text += i % 2 ? "{\"a\":" : "[";
        text += "{}";
        for (int i = containers - 1; i >= 1; i--)
            text += i % 2 ? "}" : "]";
        return text;
    };
    allocation_mark mark;
    std::string deepest = load_shape(nested(1023));
    // The full text is too long to spell out; its start shows the alternation of object and array.
    EXPECT_EQ(deepest.substr(0, 10), "{a:[{a:[{a");
    EXPECT_EQ(load_shape(nested(1024)), error_line);
    EXPECT_EQ(load_shape(std::string(1024, '[') + std::string(1024, ']')), error_line);
    EXPECT_TRUE(mark.balanced());
}

TEST(json_document, long_strings_and_many_members)
{
    scratch_directory scratch;
    std::string giant(200000, 'g');
    std::string text = "{\"" + giant + "\":\"" + giant + "\"";
    // Members are written from 2000 down to 1, so the loader has to sort them and cannot merely
    // append.
    for (int i = 2000; i > 0; i--)
        text += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
    allocation_mark mark;
    write_file("document.json", text + "}");
    json_node* document = json_load_document("document.json");
    ASSERT_NE(document, nullptr);
    // The returned node is the root; the object of the text is its first child.
    const json_node* top = document->first_child;
    EXPECT_EQ(std::string(top->first_child->name), giant);
    EXPECT_EQ(std::string(top->first_child->value), giant);
    // Names are ordered as text and not by number: "g..." comes before "m1", and "m999" comes
    // last, after "m2000".
    EXPECT_STREQ(top->first_child->next->name, "m1");
    EXPECT_STREQ(top->last_child->name, "m999");
    document = json_free(document);
    EXPECT_TRUE(mark.balanced());
}

TEST(json_document, load_text_leaves_no_body_file)
{
    scratch_directory scratch;
    // The loader puts its body file in this directory and needs it to exist; the end of the test
    // removes it to make the loader fail.
    std::filesystem::create_directory("rest");
    allocation_mark mark;
    // The body file is the loader's own business: it is gone once the document is read, and so
    // is the file of a text that does not parse.
    for (const char* text : {R"({"auth":"k"})", "{\"auth\":"}) {
        json_node* document = json_load_text(text);
        if (document != nullptr) {
            EXPECT_STREQ(json_find_value(document, "auth"), "k");
        }
        // For the second text document is null, so json_free must accept a null pointer.
        document = json_free(document);
        EXPECT_TRUE(std::filesystem::is_empty("rest")) << text;
    }
    EXPECT_TRUE(mark.balanced());
    EXPECT_EQ(json_load_text(nullptr), nullptr);
    std::filesystem::remove_all("rest");
    // Without the directory the body cannot be stored, so even a valid text gives null.
    EXPECT_EQ(json_load_text("{}"), nullptr);
}

// The caller owns the returned tree and frees it with json_free; a failed load gives null.
json_node* load(const std::string& content)
{
    write_file("document.json", content);
    return json_load_document("document.json");
}

TEST(json_find, order_of_the_search)
{
    scratch_directory scratch;
    struct find_case {
        const char* text;
        const char* name;
        const char* value;
    };
    // All siblings are compared before going down, so "auth" finds "y" and not the "x" inside "a".
    // After that the subtrees are searched one by one to their full depth, so "deep" comes before
    // "later". An array answers with the value of its first element; an object or an empty array
    // has no value and gives null.
    const find_case cases[] = {
        {R"({"a":{"auth":"x"},"auth":"y"})", "auth", "y"},
        {R"({"a":{"k":1},"b":{"auth":"z"}})", "auth", "z"},  // the subtree of a later member too
        {R"({"a":{"m":{"auth":"deep"}},"b":{"auth":"later"}})", "auth", "deep"},
        {R"({"l":[{"x":1},{"auth":"w"}],"m":{"auth":"v"}})", "auth", "w"},
        {R"([{"x":1},{"x":2}])", "x", "1"},
        {R"({"list":["first","second"]})", "list", "first"},
        {R"({"list":[{"a":1}]})", "list", nullptr},
        {R"({"o":{"a":1}})", "o", nullptr},
        {R"({"e":[]})", "e", nullptr},
        {R"({"a":1})", "b", nullptr},
        {R"({"a":1})", "", nullptr},
    };
    allocation_mark mark;
    for (const auto& c : cases) {
        json_node* document = load(c.text);
        ASSERT_NE(document, nullptr) << c.text;
        // The text belongs to the document, so it is compared before the tree is freed and is not
        // freed itself.
        const char* value = json_find_value(document, c.name);
        if (c.value == nullptr)
            EXPECT_EQ(value, nullptr) << c.text;
        else
            EXPECT_STREQ(value, c.value) << c.text;
        document = json_free(document);
    }
    EXPECT_TRUE(mark.balanced());
}

TEST(json_find, from_a_member)
{
    scratch_directory scratch;
    json_node* document = load(R"({"a":{"c":1},"b":2,"c":3})");
    ASSERT_NE(document, nullptr);
    json_node* a = json_find(document, "a");
    ASSERT_NE(a, nullptr);
    // From a named node: itself, its following siblings, then only its own subtree.
    EXPECT_EQ(json_find(a, "a"), a);
    // The sibling "c" with 3 wins over the child "c" with 1, because the row of siblings is
    // searched before the subtree.
    EXPECT_STREQ(json_find(a, "c")->value, "3");
    json_node* b = json_find(document, "b");
    // The search goes only forwards: "a" stands before "b" and is not found from there.
    EXPECT_EQ(json_find(b, "a"), nullptr);
    EXPECT_STREQ(json_find(a->first_child, "c")->value, "1");
    EXPECT_EQ(json_find(nullptr, "a"), nullptr);
    EXPECT_EQ(json_find(document, nullptr), nullptr);
    EXPECT_EQ(json_find_value(document, "zz"), nullptr);
    document = json_free(document);
}

TEST(json_free, an_element_object_leaves_its_array)
{
    scratch_directory scratch;
    allocation_mark mark;
    json_node* document = load(R"({"l":[{"a":1},{"b":2},{"c":3}]})");
    ASSERT_NE(document, nullptr);
    json_node* list = json_find(document, "l");
    // The second of three elements, so that removing it has to join a neighbour on either side.
    json_node* middle = list->first_child->next;
    EXPECT_EQ(middle->parent, list);
    EXPECT_EQ(json_free(middle), nullptr);
    // shape also checks the backward links, so this proves that both neighbours now point at each
    // other.
    EXPECT_EQ(shape(document), "{l:[{a:#1},{c:#3}]}");
    // The head is read anew for each call, since freeing the first element makes its successor the
    // first child.
    json_free(list->first_child);
    json_free(list->first_child);
    EXPECT_EQ(shape(document), "{l:[]}");
    // Both ends of the list must be cleared. A last_child left behind would point at freed memory,
    // and a later append would use it.
    EXPECT_EQ(list->last_child, nullptr);
    document = json_free(document);
    EXPECT_TRUE(mark.balanced());
}

TEST(json_build, members_from_token_texts)
{
    scratch_directory scratch;
    allocation_mark mark;
    json_stream* builder = json_create("built.json");
    ASSERT_NE(builder, nullptr);
    struct token_case {
        const char* key;
        const char* token;
        int made;
    };
    // Quotes make a string, and a lone quote makes an empty one. true and null become literals.
    // The rest is read as an integer from its leading part: " +42x" gives 42, "2.5" gives 2 and
    // "nil" gives 0. A null key or token adds nothing and returns 0.
    const token_case cases[] = {
        {"t", "true", 1},  {"q", "\"true\"", 1}, {"m", "-1", 1}, {"r", "2.5", 1},   {"w", "nil", 1},
        {"s", " +42x", 1}, {"e", "\"\"", 1},     {"h", "\"", 1}, {"n", nullptr, 0}, {nullptr, "1", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_add_member_text(builder, c.key, c.token), c.made) << c.token;
    // Level 1 is the top-level object, so the tree can be inspected before it is written. The
    // array opened next is level 2.
    EXPECT_EQ(shape(builder->level_nodes[1]), "{e:\"\",h:\"\",m:#-1,q:\"true\",r:#2,s:#42,t:true,w:#0}");
    EXPECT_EQ(json_open_array(builder, "l"), 1);
    EXPECT_EQ(json_add_element_text(builder, "\"x\""), 1);
    EXPECT_EQ(json_add_element_text(builder, "null"), 1);
    EXPECT_EQ(json_add_element_text(builder, "-2"), 1);
    EXPECT_EQ(json_add_element_text(builder, nullptr), 0);
    EXPECT_EQ(shape(builder->level_nodes[2]), "l:[\"x\",null,#-2]");
    builder = json_close(builder);
    EXPECT_TRUE(mark.balanced());
}

TEST(json_build, builder_writes_on_close)
{
    scratch_directory scratch;
    allocation_mark mark;
    json_stream* builder = json_create("built.json");
    ASSERT_NE(builder, nullptr);
    EXPECT_EQ(json_add_number(builder, "b", 1), 1);
    EXPECT_EQ(json_add_string(builder, "a", "x"), 1);
    // The builder collects the tree in memory, and the file appears only on closing. That is also
    // what lets members be sorted whatever the order of the calls: "a" comes out before "b".
    EXPECT_FALSE(file_exists("built.json"));
    EXPECT_EQ(json_close(builder), nullptr);
    EXPECT_EQ(read_file("built.json"), R"({"a":"x","b":1})");

    builder = json_create("empty.json");
    builder = json_close(builder);
    EXPECT_EQ(read_file("empty.json"), "{}");

    builder = json_create("all.json");
    EXPECT_EQ(json_add_real(builder, "r", 2.5), 1);
    EXPECT_EQ(json_add_literal(builder, "n", "null"), 1);
    // This number lies above the signed 32-bit range and is written unchanged; the limit seen in
    // loaded documents does not apply here.
    EXPECT_EQ(json_add_number(builder, "u", 3000000000u), 1);
    EXPECT_EQ(json_open_object(builder, "o"), 1);
    EXPECT_EQ(json_add_string(builder, "k", "v"), 1);
    EXPECT_EQ(json_close_level(builder), 1);
    EXPECT_EQ(json_open_array(builder, "l"), 1);
    EXPECT_EQ(json_add_string_element(builder, "s"), 1);
    EXPECT_EQ(json_add_number_element(builder, 7), 1);
    EXPECT_EQ(json_add_real_element(builder, -0.5), 1);
    EXPECT_EQ(json_add_literal_element(builder, "true"), 1);
    EXPECT_EQ(json_open_element_object(builder), 1);
    EXPECT_EQ(json_add_number(builder, "z", 0), 1);
    // json_close_level returns the level it falls back to: the element object was level 3, the
    // array is 2 and the top-level object 1.
    EXPECT_EQ(json_close_level(builder), 2);
    EXPECT_EQ(json_close_level(builder), 1);
    EXPECT_EQ(json_add_string(builder, "a", nullptr), 0);
    EXPECT_EQ(json_add_string(builder, nullptr, "x"), 0);
    EXPECT_EQ(json_open_object(builder, nullptr), 0);  // a level holding nothing: what goes in is dropped
    EXPECT_EQ(json_add_string(builder, "lost", "x"), 0);
    // Opening with a null name returned 0 but still took a level, so it needs its own close. This
    // keeps pairs of open and close calls balanced even when the result is not checked.
    EXPECT_EQ(json_close_level(builder), 1);
    builder = json_close(builder);  // closes the open levels itself
    EXPECT_EQ(read_file("all.json"),
              R"({"l":["s",7,-0.500000,true,{"z":0}],"n":null,"o":{"k":"v"},"r":2.500000,"u":3000000000})");
    EXPECT_TRUE(mark.balanced());
    EXPECT_EQ(json_create(nullptr), nullptr);
    EXPECT_EQ(json_close(nullptr), nullptr);
}

// With the flag set, elements are inserted in order and a repeated one is dropped: b, a, c, b
// becomes a, b, c. Numbers are ordered by their text, so 10 stands before 2. The flag acts on each
// insertion and never sorts what is already there.
TEST(json_build, sorted_elements)
{
    scratch_directory scratch;
    json_stream* builder = json_create("sorted.json");
    json_open_array(builder, "l");
    // Set only after the array is open; the old flags are put back below, as they are global.
    std::uint32_t previous = json_set_flags(JSON_SORTED_ELEMENTS);
    for (const char* text : {"b", "a", "c", "b"})
        json_add_string_element(builder, text);
    json_add_number_element(builder, 10);
    json_open_element_object(builder);
    // The empty object is a level of its own. Without this close the next number would go into the
    // object and not into the array.
    json_close_level(builder);
    json_add_number_element(builder, 2);
    EXPECT_EQ(json_set_flags(previous), JSON_SORTED_ELEMENTS);
    json_add_string_element(builder, "a");  // flag off again: appended
    builder = json_close(builder);
    EXPECT_EQ(read_file("sorted.json"), R"({"l":[10,2,"a","b","c",{},"a"]})");
}

TEST(json_build, levels_stop_at_the_table)
{
    scratch_directory scratch;
    allocation_mark mark;
    json_stream* builder = json_create("deep.json");
    // The top-level object is level 1; levels 2 to 1023 can still be opened.
    for (int level = 2; level < json_level_count; level++)
        ASSERT_EQ(json_open_object(builder, "a"), 1) << level;
    // All levels of the table are in use. A refused open returns 0 and leaves the depth alone, so
    // unlike an open with a null name it must not be matched by a close.
    EXPECT_EQ(builder->depth, json_level_count - 1);
    EXPECT_EQ(json_open_object(builder, "b"), 0);
    EXPECT_EQ(json_open_array(builder, "b"), 0);
    EXPECT_EQ(json_open_element_object(builder), 0);
    EXPECT_EQ(builder->depth, json_level_count - 1);
    // The deepest level still accepts members; only opening a further one is refused.
    EXPECT_EQ(json_add_number(builder, "n", 1), 1);
    builder = json_close(builder);
    std::string written = read_file("deep.json");
    // 1022 openings of five characters, the innermost braces, five characters for the member n,
    // and 1022 closing braces.
    EXPECT_EQ(written.size(), 1022u * 5 + 2 + 5 + 1022);
    // The offset skips the first brace and 1021 repetitions, so the comparison begins at the last
    // "a". The 16 characters hold that key, the object with n and the first closing braces.
    EXPECT_EQ(written.substr(1 + 1021 * 5, 16), "\"a\":{\"n\":1}}}}}}");
    EXPECT_TRUE(mark.balanced());
}

TEST(json_build, include_document)
{
    scratch_directory scratch;
    // The members are unsorted here and must come out sorted in the finished file.
    write_file("part.json", R"({"b":1,"a":{"x":[1]},"c":"old"})");
    write_file("list.json", R"([1,2])");
    write_file("broken.json", R"({"a":)");
    allocation_mark mark;
    json_stream* builder = json_create("whole.json");
    json_add_string(builder, "first", "f");
    json_open_object(builder, "inc");
    json_add_string(builder, "c", "mine");
    json_add_string(builder, "d", "kept");
    json_close_level(builder);
    EXPECT_EQ(json_include_document(builder, "inc", "part.json"), 1);  // replaces the member "inc"
    // json_include_document leaves the new member open as the current level, so it has to be
    // closed like an object opened by hand.
    EXPECT_EQ(json_close_level(builder), 1);
    EXPECT_EQ(json_open_object(builder, "mix"), 1);
    json_add_string(builder, "c", "mine");
    // The included members go into the new object "in" and not into "mix", so the "c" already
    // there keeps its own value. Two closes follow, one for each of the two objects.
    EXPECT_EQ(json_include_document(builder, "in", "part.json"), 1);
    json_close_level(builder);
    json_close_level(builder);
    EXPECT_EQ(json_include_document(builder, "arr", "list.json"), 1);  // only an object's members move
    json_close_level(builder);
    capture_console();
    // A broken file is reported and gives 0, yet the member "bad" has been made and is open. The
    // caller must close it in this case too.
    EXPECT_EQ(json_include_document(builder, "bad", "broken.json"), 0);
    EXPECT_EQ(captured_console(), "\nstandard json error : 3\n");
    EXPECT_EQ(json_add_number(builder, "stays", 5), 1);  // the new member is still the current level
    json_close_level(builder);
    // Without a file name no member is made at all: the finished file holds no "none".
    EXPECT_EQ(json_include_document(builder, "none", nullptr), 0);
    builder = json_close(builder);
    EXPECT_EQ(read_file("whole.json"), R"({"arr":{},"bad":{"stays":5},"first":"f","inc":{"a":{"x":[1]},"b":1,)"
                                       R"("c":"old"},"mix":{"c":"mine","in":{"a":{"x":[1]},"b":1,"c":"old"}}})");
    EXPECT_TRUE(mark.balanced());
}

std::string written_node(const json_node* node, int* result = nullptr)
{
    // Opened in binary mode so that the bytes on disk are exactly those the writer produced, on
    // Windows too.
    std::FILE* file = std::fopen("node.json", "wb");
    int written = json_write_node(file, node);
    std::fclose(file);
    if (result != nullptr) *result = written;
    return read_file("node.json");
}

// Strings come out as valid UTF-8: what is well-formed passes as it is, a broken sequence becomes one
// U+FFFD and the bytes after it are kept; controls, quotes and backslashes are escaped.
TEST(json_writer, string_escapes)
{
    scratch_directory scratch;
    struct escape_case {
        const char* value;
        const char* written;
    };
    // Some values are split into two literals because a hexadecimal escape takes in all
    // hexadecimal digits that follow: in "\xC3" followed by A, the letter would become part of the
    // number. The byte 7F is not among the escaped controls and passes as it is.
    const escape_case cases[] = {
        {"plain ascii", R"("plain ascii")"},
        {"\t\"\x01", R"("\t\"\u0001")"},
        {"a\\b/c\b\f\n\r\x1F\x7F", R"("a\\b/c\b\f\n\r\u001f)"
                                   "\x7F\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"\xE2\x82\xAC\xEF\xBF\xBF", "\"\xE2\x82\xAC\xEF\xBF\xBF\""},
        {"\xF0\x9F\x98\x80!", "\"\xF0\x9F\x98\x80!\""},
        {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},  // U+10FFFF, the last code point
        // Overlong forms, surrogate halves and code points past U+10FFFF are not characters.
        {"\xC0\xAF.\xC1\xBF", "\"\xEF\xBF\xBD\xEF\xBF\xBD.\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xE0\x80\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80z", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\""},
        // The reader keeps an escaped surrogate pair as two halves; together they are one character.
        {"\xED\xA0\xBD\xED\xB8\x80", "\"\xF0\x9F\x98\x80\""},
        {"\xED\xB8\x80\xED\xA0\xBD", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        // A lead byte with ASCII after it: the ASCII byte stays.
        {"\xC3"
         "A",
         "\"\xEF\xBF\xBD" "A\""},
        {"\xFF\x80x", "\"\xEF\xBF\xBD\xEF\xBF\xBDx\""},
        // A sequence cut short is one replacement, whether ASCII or the end of the text cuts it.
        {"\xF0\x9F\x98"
         "A",
         "\"\xEF\xBF\xBD" "A\""},
        {"x\xE2\x82", "\"x\xEF\xBF\xBD\""},
        {"\xC3", "\"\xEF\xBF\xBD\""},
        {"\xE2\x82\"", "\"\xEF\xBF\xBD\\\"\""},
        {"", R"("")"},
    };
    // A zeroed node has no name, so only its value is written. It lives on the stack and points at
    // literals, so it must never be passed to json_free; the casts below rely on the writer only
    // reading the text.
    json_node node{};
    node.kind = JSON_STRING;
    for (const auto& c : cases) {
        node.value = const_cast<char*>(c.value);
        EXPECT_EQ(written_node(&node), c.written) << c.value;
    }
    // Member names follow the same rules.
    node.name = const_cast<char*>("n\xC3\xA9\xC3\"");
    // In the name the é is complete and passes. The second C3 is cut short by the quote, so it
    // becomes one replacement character, and the quote is still escaped.
    node.value = const_cast<char*>("v");
    EXPECT_EQ(written_node(&node), "\"n\xC3\xA9\xEF\xBF\xBD\\\"\":\"v\"");
}

TEST(json_writer, nodes_and_documents)
{
    scratch_directory scratch;
    allocation_mark mark;
    struct save_case {
        const char* text;
        const char* saved;
    };
    const save_case cases[] = {
        {"[1,2]", "[1,2]"},
        {R"({"n":-1,"b":{"l":["x",{"y":true}]},"e":{}})", R"({"b":{"l":["x",{"y":true}]},"e":{},"n":-1})"},
        // Negative numbers come back as themselves, the limits of the range included.
        {R"({"a":-2147483648,"b":2147483647,"c":[-7,0,7]})", R"({"a":-2147483648,"b":2147483647,"c":[-7,0,7]})"},
        {R"({"q\"k":1,"":2,"s":"caf\u00e9"})", "{\"\":2,\"q\\\"k\":1,\"s\":\"caf\xC3\xA9\"}"},
        {R"(["\ud83d\ude00","\ud83d"])", "[\"\xF0\x9F\x98\x80\",\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
        {"[]", "[]"},
    };
    for (const auto& c : cases) {
        json_node* document = load(c.text);
        ASSERT_NE(document, nullptr) << c.text;
        EXPECT_EQ(json_save_document(document, "saved.json"), 0);
        EXPECT_EQ(read_file("saved.json"), c.saved) << c.text;
        // Started at the root, json_save_node must write the same bytes as json_save_document.
        EXPECT_EQ(json_save_node(document, "node.json"), 0);
        EXPECT_EQ(read_file("node.json"), c.saved) << c.text;
        document = json_free(document);
    }
    EXPECT_TRUE(mark.balanced());
}

TEST(json_writer, failures)
{
    scratch_directory scratch;
    json_node* document = load(R"({"a":1,"b":[2,3],"c":4})");
    ASSERT_NE(document, nullptr);
    // The results tell the causes apart: 400 for a missing argument, 404 for a file that cannot be
    // created. json_save_node answers the latter with -1.
    EXPECT_EQ(json_save_document(nullptr, "x.json"), 400);
    EXPECT_EQ(json_save_document(document, nullptr), 400);
    EXPECT_EQ(json_save_document(document, "no/such/dir.json"), 404);
    EXPECT_EQ(json_save_node(document, "no/such/dir.json"), -1);
    // An unknown kind stops the writing there; the result is passed up and no bracket is closed.
    json_node* b = json_find(document, "b");
    // Kind 9 is given to the last element, so "2," is already written when the writer meets it.
    b->last_child->kind = 9;
    int result = 0;
    EXPECT_EQ(written_node(document->first_child, &result), R"({"a":1,"b":[2,)");
    EXPECT_EQ(result, 500);
    EXPECT_EQ(json_save_document(document, "x.json"), 500);
    // The text is cut at the same place, but the result is 0 where json_save_document gives 500.
    // Only the latter's result tells that a document is incomplete.
    EXPECT_EQ(json_save_node(document, "y.json"), 0);
    EXPECT_EQ(read_file("y.json"), R"({"a":1,"b":[2,)");
    // The node gets its real kind back before the tree is freed.
    b->last_child->kind = JSON_NUMBER;
    document = json_free(document);
    // A root without a child is written as an empty object, and a null node writes nothing.
    json_node root{};
    EXPECT_EQ(json_save_document(&root, "empty.json"), 0);
    EXPECT_EQ(read_file("empty.json"), "{}");
    EXPECT_EQ(written_node(nullptr), "");
}

TEST(json_writer, print_node)
{
    scratch_directory scratch;
    struct print_case {
        const char* text;
        const char* printed;
    };
    // A line break comes before each opening bracket, and numbers and literals are printed in
    // quotes like strings, so the types cannot be told from this output.
    const print_case cases[] = {
        {R"({"a":1})", "\n{ \"a\":\"1\"}"},
        {R"({"a":[true,"x"],"b":{"c":"d"},"e":{}})", "\n{ \"a\":\n[\"true\",\"x\"], \"b\":\n{ \"c\":\"d\"}, \"e\":}"},
        {R"([{"k":"v"}])", "\n[\n{ \"k\":\"v\"}]"},
    };
    for (const auto& c : cases) {
        json_node* document = load(c.text);
        ASSERT_NE(document, nullptr);
        capture_console();
        json_print_node(document->first_child);
        EXPECT_EQ(captured_console(), c.printed) << c.text;
        document = json_free(document);
    }
}

// This writer puts members out in the order of the calls and keeps no tree, so unlike the builder
// it neither sorts nor replaces them.
TEST(json_stream_writer, calls_and_text)
{
    scratch_directory scratch;
    allocation_mark mark;
    json_stream* writer = json_writer_open("stream.json");
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(json_writer_integer_member(writer, "a", 1), 0);
    EXPECT_EQ(json_writer_array_member(writer, "l"), 0);
    EXPECT_EQ(json_writer_string(writer, "x"), 0);
    EXPECT_EQ(json_writer_string(writer, "y"), 0);
    // Opening an unnamed object returns its level, here 3 below the top-level object and the
    // array, whereas the member calls return 0. Ending returns the level that is current again.
    EXPECT_EQ(json_writer_object(writer), 3);
    EXPECT_EQ(json_writer_end(writer), 2);
    // The array and the top-level object are still open; closing the writer completes their
    // brackets.
    EXPECT_EQ(json_writer_close(writer), nullptr);
    EXPECT_EQ(read_file("stream.json"), R"({"a":1,"l":["x","y",{}]})");

    writer = json_writer_open("all.json");
    // A null string is written as an empty one, whereas json_add_string refuses it and adds
    // nothing.
    json_writer_string_member(writer, "s", nullptr);
    json_writer_real_member(writer, "r", 1.5);
    json_writer_raw_member(writer, "t", "true");
    json_writer_name(writer, nullptr);
    json_writer_object_member(writer, "o");
    json_writer_array_member(writer, "l");
    json_writer_integer(writer, -3);
    json_writer_real(writer, 0.25);
    json_writer_raw(writer, "null");
    json_writer_string(writer, "\xC3\xA9");
    // The array was level 3, so its end returns to the object "o" at level 2. The next two calls
    // end that object and the top-level one.
    EXPECT_EQ(json_writer_end(writer), 2);
    EXPECT_EQ(json_writer_end(writer), 1);
    EXPECT_EQ(json_writer_end(writer), 0);
    EXPECT_EQ(json_writer_end(writer), 0);  // nothing left to close
    writer = json_writer_close(writer);
    EXPECT_EQ(read_file("all.json"), R"({"s":"","r":1.500000,"t":true,"name":,"o":{"l":[-3,0.250000,null,")"
                                     "\xC3\xA9"
                                     R"("]}})");
    EXPECT_TRUE(mark.balanced());
    EXPECT_EQ(json_writer_open("no/such/dir.json"), nullptr);
    EXPECT_EQ(json_writer_close(nullptr), nullptr);
}

// Names and strings from outside cannot end their quotes early and add members of their own.
TEST(json_stream_writer, texts_are_escaped)
{
    scratch_directory scratch;
    json_stream* writer = json_writer_open("stream.json");
    // Written unescaped, this value would end at its first quote and add a member "admin". With
    // the quotes escaped the whole text stays a single value.
    json_writer_string_member(writer, "k\"", "v\",\"admin\":true,\"x\":\"\n");
    json_writer_array_member(writer, "a\\");
    json_writer_string(writer, "\t");
    // Split so that the letter A is not read as part of the hexadecimal escape. The broken byte
    // becomes one replacement character and the A is kept.
    json_writer_string(writer, "\xC3"
                               "A");
    writer = json_writer_close(writer);
    EXPECT_EQ(read_file("stream.json"), R"({"k\"":"v\",\"admin\":true,\"x\":\"\n","a\\":["\t",")"
                                        "\xEF\xBF\xBD"
                                        R"(A"]})");
}

TEST(json_stream_writer, levels_stop_at_the_table)
{
    scratch_directory scratch;
    json_stream* writer = json_writer_open("deep.json");
    // The top-level object is level 1, so the loop opens 1022 arrays and fills the table.
    for (int level = 2; level < json_level_count; level++)
        ASSERT_EQ(json_writer_array_member(writer, "a"), 0);
    // A refused opening returns -1 and leaves the depth unchanged. The size checked below shows
    // that it writes nothing either, not even a comma.
    EXPECT_EQ(json_writer_object(writer), -1);
    EXPECT_EQ(json_writer_object_member(writer, "b"), -1);
    EXPECT_EQ(json_writer_array_member(writer, "b"), -1);
    EXPECT_EQ(writer->depth, json_level_count - 1);
    writer = json_writer_close(writer);
    std::string written = read_file("deep.json");
    // The outer brace, 1022 openings of five characters, as many closing brackets and the final
    // brace.
    EXPECT_EQ(written.size(), 1u + 1022 * 5 + 1022 + 1);
    EXPECT_EQ(written.substr(written.size() - 3), "]]}");
}

}  // namespace
