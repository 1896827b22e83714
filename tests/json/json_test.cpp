// Tests of the JSON module: tokens, the pull reader, the document reader and lookups, the building
// operations and the three writers.
#include "foundation/memory.h"
#include "tests/support/test_support.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Notes the counters at the start of a scenario; balanced() tells whether everything was given back.
struct allocation_mark {
    std::uint64_t made = allocations;
    std::uint64_t freed = liberations;
    bool balanced() const { return allocations - made == liberations - freed; }
};

constexpr int pull_capacity = 16000;

// The events of a pull reader over a file, written as "key:a", "value:1", "{", "[", "end", "error",
// up to and including the first error.
std::vector<std::string> pull_events(const std::string& content, int capacity = pull_capacity) {
    write_file("pull.json", content);
    std::vector<std::string> events;
    json_stream* stream = json_pull_open("pull.json");
    if (stream == nullptr) return {"no stream"};
    // Exactly capacity bytes, so the sanitizer build catches a write past the caller's buffer.
    std::vector<char> buffer(capacity > 0 ? capacity : 1, 0);
    for (int limit = 0; limit < 100000; limit++) {
        int event = json_pull_next(stream, buffer.data(), capacity);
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
        if (event == JSON_ERROR) break;
    }
    stream = json_pull_close(stream);
    return events;
}

using events = std::vector<std::string>;

TEST(json_pull, events_of_documents) {
    scratch_directory scratch;
    struct pull_case {
        const char* text;
        events expected;
    };
    const pull_case cases[] = {
        {R"({"a":{},"b":1})", {"key:a", "{", "end", "key:b", "value:1", "end", "end", "error"}},
        {R"({"s":"x y","n":-2.5})", {"key:s", "value:x y", "key:n", "value:-2.5", "end", "end", "error"}},
        {"[1,\"two\",true,null,{\"k\":false}]",
         {"value:1", "value:two", "value:true", "value:null", "{", "key:k", "value:false", "end", "end",
          "end", "error"}},
        {R"({"l":[{"a":[]},{}],"z":{"y":{"x":"w"}}})",
         {"key:l", "[",     "{", "key:a", "[",       "end", "end", "{",   "end", "end",  "key:z",
          "{",     "key:y", "{", "key:x", "value:w", "end", "end", "end", "end", "error"}},
        {" \t\r\n\b\f{ \"a\" : 1 }", {"key:a", "value:1", "end", "end", "error"}},
        // Keys may be bare tokens; the words are not checked.
        {"{true:tru,12:-.5}", {"key:true", "value:tru", "key:12", "value:-.5", "end", "end", "error"}},
        {R"({"e":"a\"b\\c\/d\b\f\n\r\t"})", {"key:e", "value:a\"b\\c\\/d\b\f\n\r\t", "end", "end", "error"}},
        {R"({"u":"caf\u00e9 \u20ac \u0041"})",
         {"key:u", "value:caf\xC3\xA9 \xE2\x82\xAC A", "end", "end", "error"}},
        // Upper-case hexadecimal letters end a code-point escape and are dropped.
        {R"({"u":"\u00Ex"})", {"key:u", "value:", "end", "end", "error"}},
        {"{}", {"end", "end", "error"}},
        {"[]", {"end", "end", "error"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pull_events(c.text), c.expected) << c.text;
}

TEST(json_pull, syntax_errors) {
    scratch_directory scratch;
    struct pull_case {
        const char* text;
        events expected;
    };
    const pull_case cases[] = {
        {"[[1]]", {"error"}},
        {R"({"a" 1})", {"key:a", "error"}},
        {R"({"a":})", {"key:a", "error"}},
        {R"({"a":1 "b":2})", {"key:a", "value:1", "error"}},
        {R"({"x":1.5e3})", {"key:x", "value:1.5", "error"}},
        {R"({"x":+1})", {"key:x", "error"}},
        {R"({"x":"open)", {"key:x", "error"}},
        {R"({"x":"ends in escape\)", {"key:x", "error"}},
        {"{\"x\":1", {"key:x", "error"}}, // a bare token must be followed by something
        {"{\"x\":true", {"key:x", "error"}},
        {"{\"x\":1\v}", {"key:x", "value:1", "error"}}, // vertical tab is not whitespace
        {"{\"x\":yes}", {"key:x", "error"}},
        {"{,}", {"error"}},
        {"{\"a\":1}x", {"key:a", "value:1", "end", "error"}},
        {"{", {"error"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pull_events(c.text), c.expected) << c.text;
}

TEST(json_pull, open_refuses_other_starts) {
    scratch_directory scratch;
    const char* texts[] = {"", "  ", "1", "\"a\"", "\xEF\xBB\xBF{}", "}"};
    for (const char* text : texts)
        EXPECT_EQ(pull_events(text), events{"no stream"}) << text;
    allocation_mark mark;
    EXPECT_EQ(json_pull_open("missing.json"), nullptr);
    EXPECT_EQ(json_pull_open(nullptr), nullptr);
    EXPECT_TRUE(mark.balanced());
}

TEST(json_pull, error_leaves_the_buffer_and_stays) {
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
TEST(json_pull, texts_longer_than_the_buffer) {
    scratch_directory scratch;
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
    EXPECT_EQ(pull_events("{\"a\":1}", 0), events{"error"});
}

// Giant strings cross many blocks of the reader; bare tokens stop at 1023 characters.
TEST(json_pull, giant_tokens) {
    scratch_directory scratch;
    std::string giant;
    for (int i = 0; giant.size() < 300000; i++)
        giant += "0123456789abcdef"[i % 16];
    allocation_mark mark;
    EXPECT_EQ(pull_events("{\"g\":\"" + giant + "\"}", 400000),
              (events{"key:g", "value:" + giant, "end", "end", "error"}));
    EXPECT_EQ(pull_events("{\"g\":\"" + giant + "\"}"), (events{"key:g", "error"}));
    EXPECT_EQ(pull_events("{\"" + giant + "\":1}"), (events{"error"}));
    const std::string bare_fits(1023, '7');
    const std::string bare_too_long(1024, '7');
    EXPECT_EQ(pull_events("{\"n\":" + bare_fits + "}"),
              (events{"key:n", "value:" + bare_fits, "end", "end", "error"}));
    EXPECT_EQ(pull_events("{\"n\":" + bare_too_long + "}"), (events{"key:n", "error"}));
    EXPECT_EQ(pull_events("{\"n\":t" + std::string(1023, 'r') + "}"), (events{"key:n", "error"}));
    EXPECT_TRUE(mark.balanced());
}

// Strings full of escapes and strings whose escape straddles a block boundary.
TEST(json_pull, escapes_across_blocks) {
    scratch_directory scratch;
    std::string written, decoded;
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
TEST(json_pull, nesting_limit) {
    scratch_directory scratch;
    std::string objects_fit;
    for (int i = 0; i < 1023; i++)
        objects_fit += "{\"a\":";
    objects_fit += "{}" + std::string(1023, '}');
    std::vector<std::string> got = pull_events(objects_fit);
    // 1023 keys, 1023 starts, the inner end, 1023 ends, the end of the input and the error.
    ASSERT_EQ(got.size(), 1023u * 3 + 3);
    EXPECT_EQ(got[got.size() - 3], "end");
    EXPECT_EQ(got.back(), "error");

    std::string objects_too_deep;
    for (int i = 0; i < 1024; i++)
        objects_too_deep += "{\"a\":";
    objects_too_deep += "{}" + std::string(1024, '}');
    got = pull_events(objects_too_deep);
    ASSERT_EQ(got.size(), 1023u * 2 + 1 + 1);
    EXPECT_EQ(got[got.size() - 2], "key:a");
    EXPECT_EQ(got.back(), "error");

    // A top-level array is level 1, so one level less fits below it.
    std::string arrays = "[";
    for (int i = 0; i < 1022; i++)
        arrays += "{\"a\":";
    got = pull_events(arrays + "1" + std::string(1022, '}') + "]");
    EXPECT_EQ(got[got.size() - 2], "end");
    got = pull_events(arrays + "{\"a\":1" + std::string(1023, '}') + "]");
    EXPECT_EQ(got.back(), "error");
    EXPECT_EQ(got[got.size() - 2], "key:a");
}

TEST(json_pull, echo_prints_what_is_read) {
    scratch_directory scratch;
    write_file("pull.json", "{\"a\" : 12}");
    json_stream* stream = json_pull_open("pull.json");
    ASSERT_NE(stream, nullptr);
    std::uint32_t previous = json_set_flags(JSON_ECHO);
    capture_console();
    char buffer[16];
    while (json_pull_next(stream, buffer, sizeof buffer) != JSON_ERROR) {
    }
    std::string echoed = captured_console();
    json_set_flags(previous);
    stream = json_pull_close(stream);
    // Characters put back are given, and echoed, again: the tokenizer puts back the first character
    // of a token once more before it reads a bare token.
    EXPECT_EQ(echoed, "\"\"a\" : 1112}}");
}

TEST(json_pull, counters_balance) {
    scratch_directory scratch;
    allocation_mark mark;
    pull_events(R"({"a":[1,2,{"b":"c"}],"d":"e"})");
    pull_events(R"({"a":"broken)");
    EXPECT_TRUE(mark.balanced());
}

} // namespace
