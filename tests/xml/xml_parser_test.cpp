// Tests of the XML parser and element model: the character reader, the parse codes, the
// callback table, the document loader, lookups, attribute readers and entity conversions.
#include "tests/xml/xml_test_support.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Texts the tests own, released through the module's allocator when the holder goes.
struct owned_text {
    char* text;
    explicit owned_text(char* given) : text(given) {}
    ~owned_text() { liberate(text); }
    // Copying is ruled out because two holders of one pointer would liberate the same text twice.
    owned_text(const owned_text&) = delete;
    owned_text& operator=(const owned_text&) = delete;
};

// Follows the next links from the first attribute, so the result also shows the order of the list.
// A missing name becomes "(none)", since a std::string cannot be made from a null pointer.
std::vector<std::string> atribute_names(const xml_element* element)
{
    std::vector<std::string> names;
    for (const xml_atribute* a = element->first_atribute; a != nullptr; a = a->next)
        names.push_back(a->name != nullptr ? a->name : "(none)");
    return names;
}

// Lists the direct children in order and does not go down into theirs.
std::vector<std::string> child_names(const xml_element* element)
{
    std::vector<std::string> names;
    for (const xml_element* c = element->first_child; c != nullptr; c = c->next)
        names.push_back(c->name != nullptr ? c->name : "(none)");
    return names;
}

using xml_parse_test = xml_test;

TEST_F(xml_parse_test, InstallerTlsLineLoadsWithSixAtributes)
{
    xml_element* root = load("<tls key='security/privkey.pem' certificate='security/cert.pem' passphrase='' "
                             "authority='security/fullchain.pem' authenticate='' option='13'/>\n");
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->name, "tls");
    EXPECT_EQ(atribute_names(root), (std::vector<std::string>{"key", "certificate", "passphrase", "authority",
                                                              "authenticate", "option"}));
    // A value written in single quotes keeps them in the element, which is why the empty
    // passphrase is stored as two quotes. The readers further down take them off.
    EXPECT_EQ(stored(root, "key"), "'security/privkey.pem'");
    EXPECT_EQ(stored(root, "passphrase"), "''");
    EXPECT_EQ(root->first_child, nullptr);
    EXPECT_EQ(root->value, nullptr);
    EXPECT_EQ(root->parent, nullptr);
    // xml_atribute_text gives a new text that the caller must liberate, hence the holder.
    owned_text key(xml_atribute_text(xml_find_atribute(root, "key")));
    EXPECT_STREQ(key.text, "security/privkey.pem");
    owned_text passphrase(xml_atribute_text(xml_find_atribute(root, "passphrase")));
    EXPECT_STREQ(passphrase.text, "");
    EXPECT_EQ(xml_atribute_number(xml_find_atribute(root, "option")), 13);
    EXPECT_EQ(xml_atribute_number(xml_find_atribute(root, "authenticate")), 0);
    // The tail pointer and the previous links are checked separately, because the name list above
    // only proves the forward links.
    EXPECT_EQ(root->last_atribute, xml_find_atribute(root, "option"));
    EXPECT_EQ(root->last_atribute->previous, xml_find_atribute(root, "authenticate"));
    EXPECT_EQ(xml_drop_document(root), 0);
}

TEST_F(xml_parse_test, AtributeValuesAreStoredAndReadByTheirQuotes)
{
    // "stored" is the value as it stands in the element, "text" is what the text reader makes of
    // it and "number" what the number reader makes of it.
    struct atribute_case {
        const char* name;
        const char* stored;
        const char* text;
        int number;
    };
    // Double quotes are dropped when a value is stored and single quotes are kept. The number
    // reader accepts hexadecimal only when the stored value begins with 0x, so "0x4000" gives
    // 16384 while '0x4000' gives 0. A decimal number is read behind a single quote too, as with '
    // -42'. 0xffffffff fills all 32 bits and comes out as -1. Of the entities here, &quot; is
    // decoded on storing and &amp; is not.
    const atribute_case cases[] = {
        {"dq_hex", "0x4000", "0x4000", 16384},   {"sq_hex", "'0x4000'", "0x4000", 0},
        {"lower", "0x1f", "0x1f", 31},           {"upper", "0x1F", "0x1F", 31},
        {"all", "0xffffffff", "0xffffffff", -1}, {"bad_hex", "0xZZ", "0xZZ", 0},
        {"sq_neg", "' -42'", " -42", -42},       {"dq_dec", "  7 ", "  7 ", 7},
        {"plain", "plain", "plain", 0},          {"dq_quot", "x\"y", "x\"y", 0},
        {"sq_quot", "'x\"y'", "x\"y", 0},        {"dq_entity", "a&amp;b", "a&amp;b", 0},
        {"sq_dq", "'\"5\"'", "\"5\"", 0},        {"digits_tail", "12ab", "12ab", 12},
    };
    xml_element* root = load("<e dq_hex=\"0x4000\" sq_hex='0x4000' lower=0x1f upper=0x1F all=\"0xffffffff\" "
                             "bad_hex=0xZZ sq_neg=' -42' dq_dec=\"  7 \" plain=plain dq_quot=\"x&quot;y\" "
                             "sq_quot='x&quot;y' dq_entity=\"a&amp;b\" sq_dq='\"5\"' digits_tail=12ab/>");
    ASSERT_NE(root, nullptr);
    for (const atribute_case& c : cases) {
        SCOPED_TRACE(c.name);
        xml_atribute* atribute = xml_find_atribute(root, c.name);
        ASSERT_NE(atribute, nullptr);
        EXPECT_STREQ(atribute->value, c.stored);
        owned_text text(xml_atribute_text(atribute));
        EXPECT_STREQ(text.text, c.text);
        EXPECT_EQ(xml_atribute_number(atribute), c.number);
    }
    xml_drop_document(root);
}

// Puts values straight into an attribute, which reaches forms the parser would not store, such as
// a lone quote.
TEST_F(xml_parse_test, AtributeReadersOnHandMadeValues)
{
    struct reader_case {
        const char* value;
        const char* text;
        int number;
    };
    // A leading quote makes the text reader drop the first and the last character, whatever the
    // last one is: 'abc without a closing quote gives "ab". 4294967296 is 2 to the power of 32,
    // whose low 32 bits are zero, so it reads as 0. Hexadecimal needs a small x, so 0X10 reads as
    // 0 as well.
    const reader_case cases[] = {
        {"'", "", 0},
        {"\"", "", 0},
        {"''", "", 0},
        {"'abc", "ab", 0},
        {"\"-12\"", "-12", -12},
        {"+8", "+8", 8},
        {"4294967296", "4294967296", 0},
        {"0X10", "0X10", 0},
        {"0x", "0x", 0},
        {"'0x10'", "0x10", 0},
    };
    xml_atribute* atribute = xml_allocate_atribute();
    ASSERT_NE(atribute, nullptr);
    // An attribute without a value gives a null text, which differs from the empty text of a value
    // of two quotes.
    EXPECT_EQ(xml_atribute_text(atribute), nullptr);
    EXPECT_EQ(xml_atribute_number(atribute), 0);
    EXPECT_EQ(xml_atribute_text(nullptr), nullptr);
    EXPECT_EQ(xml_atribute_number(nullptr), 0);
    for (const reader_case& c : cases) {
        SCOPED_TRACE(c.value);
        // The attribute owns its value, so the old one is released before the next is put in. The
        // last one goes with the attribute after the loop.
        liberate(atribute->value);
        atribute->value = allocate_string(c.value);
        owned_text text(xml_atribute_text(atribute));
        EXPECT_STREQ(text.text, c.text);
        EXPECT_EQ(xml_atribute_number(atribute), c.number);
    }
    xml_liberate_atribute(atribute);
}

TEST_F(xml_parse_test, ContentKeepsTheWhiteSpaceAroundChildren)
{
    xml_element* root = load("<a> hello <b/> world\n</a>");
    ASSERT_NE(root, nullptr);
    // The space before "hello" is dropped because no content has been stored yet. The space before
    // <b/> and the one after it are both kept, which makes the two spaces in the middle.
    EXPECT_EQ(value_of(root), "hello  world\n");
    ASSERT_NE(root->first_child, nullptr);
    EXPECT_STREQ(root->first_child->name, "b");
    EXPECT_EQ(root->first_child->value, nullptr);
    EXPECT_EQ(root->first_child->parent, root);
    EXPECT_EQ(root->last_child, root->first_child);
    xml_drop_document(root);
}

TEST_F(xml_parse_test, ContentCases)
{
    // "(none)" as the value means that the element has no stored content at all.
    struct content_case {
        const char* document;
        const char* value;
        std::vector<std::string> children;
    };
    // Text of a child stays with the child: 1<b>2</b>3<c/>4 leaves "134" in the outer element.
    // White space alone stores nothing. Entities stay undecoded in content, and a CDATA section is
    // skipped together with its text.
    const content_case cases[] = {
        // A quote that starts a token runs to the next one, markup included.
        {"<a>x 'y <c/> z' w</a>", "x 'y <c/> z' w", {}},
        // Past the first character of a word a quote is part of the word.
        {"<a>it's <b/>ok</a>", "it's ok", {"b"}},
        {"<a>\"<q>\"</a>", "\"<q>\"", {}},
        {"<a>x &amp; y</a>", "x &amp; y", {}},
        {"<a>1<b>2</b>3<c/>4</a>", "134", {"b", "c"}},
        {"<a>\n\t <b/>\n</a>", "(none)", {"b"}},
        {"<a>a=b;c,d</a>", "a=b;c,d", {}},
        {"<a><![CDATA[x]]>y</a>", "y", {}},
        {"<a>\x85t\xa5</a>", "\x85t\xa5", {}},
    };
    for (const content_case& c : cases) {
        SCOPED_TRACE(c.document);
        xml_element* root = load(c.document);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(value_of(root), c.value);
        EXPECT_EQ(child_names(root), c.children);
        xml_drop_document(root);
    }
}

TEST_F(xml_parse_test, CommentsInstructionsAndDeclarationsAreSkipped)
{
    struct skip_case {
        const char* document;
        const char* value;
    };
    // An instruction runs to "?>", so a ">" inside it does not end it. A quoted ">" does not end a
    // comment, which is why the fifth document has no content. In the third one the rest of the
    // comment lies outside any element and leaves no trace.
    const skip_case cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF8\"?>\n<!-- note -->\n<!DOCTYPE r>\n<r>text</r>", "text"},
        {"<r><?pi a > b ?>in<!-- c --></r>", "in"},
        {"<!-- a > b --><r>x</r>", "x"},
        // A comment ends at its first ">", and the rest of it is content.
        {"<r><!-- a > b --></r>", "b -->"},
        {"<r><!-- '>' --></r>", "(none)"},
        {"<r><? x ?? y ?>z</r>", "z"},
    };
    for (const skip_case& c : cases) {
        SCOPED_TRACE(c.document);
        xml_element* root = load(c.document);
        ASSERT_NE(root, nullptr);
        EXPECT_STREQ(root->name, "r");
        EXPECT_EQ(value_of(root), c.value);
        EXPECT_EQ(root->first_child, nullptr);
        xml_drop_document(root);
    }
}

// The name in an end tag is not compared with the open element. Here </a> closes b, "y" then
// belongs to a, and </b> closes a.
TEST_F(xml_parse_test, EndTagClosesWhateverIsOpen)
{
    xml_element* root = load("<a><b>x</a>y</b>");
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->name, "a");
    EXPECT_EQ(child_names(root), std::vector<std::string>{"b"});
    EXPECT_EQ(value_of(root->first_child), "x");
    EXPECT_EQ(value_of(root), "y");
    xml_drop_document(root);
}

TEST_F(xml_parse_test, UnclosedDocumentWithAndWithoutTolerance)
{
    const char* document = "<a><b>text</b>";
    // Code 3 reports that the input ended while an element was still open.
    EXPECT_EQ(parse(document), 3);
    // parse leaves its text in doc.xml, so the loader reads the same document again here.
    EXPECT_EQ(xml_load_document("doc.xml"), nullptr);
    // The setter answers the value it was given. The setting is not tied to a document, so it has
    // to be put back to 0 before strict parsing is tested again.
    EXPECT_EQ(xml_set_tolerant(1), 1);
    EXPECT_EQ(parse(document), 0);
    // The loader gives only a top-level element that was completed.
    EXPECT_EQ(xml_load_document("doc.xml"), nullptr);
    EXPECT_EQ(xml_set_tolerant(0), 0);
    // The input ends before the start tag is complete, so no element is open yet and even the
    // strict parse answers 0.
    EXPECT_EQ(parse("<a"), 0);
    EXPECT_EQ(xml_load_document("doc.xml"), nullptr);
}

TEST_F(xml_parse_test, TheLastTopLevelElementToCloseIsTheDocument)
{
    xml_element* root = load("<a x='1'><c/></a>text<b/><!-- -->");
    ASSERT_NE(root, nullptr);
    // Both a and b close at the top level, and b closes last. It replaces a instead of becoming
    // its sibling, so there is one tree to drop.
    EXPECT_STREQ(root->name, "b");
    EXPECT_EQ(root->next, nullptr);
    xml_drop_document(root);
    // A failure after the first top-level element closed keeps that one.
    root = load("<a/><b><c x></b>");
    // The ">" after the attribute name x stops the parse with b and c still open; a was complete
    // by then and is what the loader returns.
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->name, "a");
    xml_drop_document(root);
}

TEST_F(xml_parse_test, ParseCodes)
{
    // The codes are 0 for success, 2 for a token in the wrong place, 3 for an element still open
    // at the end, 4 for a file that cannot be opened and 5 for a token that is too long.
    struct code_case {
        const char* document;
        int code;
    };
    // Text outside any element is accepted, and so is an empty file. An attribute may lack its
    // value only when another name follows it: <a b c='1'/> passes, while <a b> and <a b/> fail.
    const code_case cases[] = {
        {"<a/>", 0},
        {"", 0},
        {"just text > and more", 0},
        {"<a>", 3},
        {"<a><b/>", 3},
        {"<a b>", 2},    // ">" after an attribute name
        {"<a b/>", 2},   // "/" after an attribute name
        {"<a =x/>", 2},  // "=" after the element name
        {"<a b=>", 2},   // no value after "="
        {"<>", 2},       // "<" followed by ">"
        {"<=a/>", 2},    // "<" followed by "="
        {"</>", 2},      // an end tag without name
        {"</a>", 2},     // a ">" that would close an element when none is open
        {"<a/></a>", 2},
        {"<a></a x>", 0},     // words in an end tag are ignored
        {"< a / >", 0},       // white space before every token
        {"<a b c='1'/>", 0},  // an attribute without value, then another
        {"<a b=\"x\" c='y' d=z>t</a>", 0},
        {"<a\nb\n=\n'1'\n/>", 0},
        {"<1-a.b:c_d/>", 0},
    };
    for (const code_case& c : cases) {
        SCOPED_TRACE(c.document);
        EXPECT_EQ(parse(c.document), c.code);
    }
    // A missing file and a null file name give the same code.
    EXPECT_EQ(xml_parse_file("missing.xml", nullptr, nullptr), 4);
    EXPECT_EQ(xml_parse_file(nullptr, nullptr, nullptr), 4);
}

// Names may begin with a dash or a digit. The attribute b is followed directly by another name, so
// it is kept with a null value, shown as "(none)".
TEST_F(xml_parse_test, AtributeWithoutValueAndUnusualNames)
{
    xml_element* root = load("<-x.1:y_z b c='1'><9/></-x.1:y_z>");
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->name, "-x.1:y_z");
    EXPECT_EQ(atribute_names(root), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(stored(root, "b"), "(none)");
    EXPECT_EQ(stored(root, "c"), "'1'");
    EXPECT_EQ(child_names(root), std::vector<std::string>{"9"});
    xml_drop_document(root);
}

TEST_F(xml_parse_test, TokenLimit)
{
    // The limit itself is still allowed: a name of exactly xml_token_limit characters loads, and
    // one more gives code 5.
    const std::string longest(xml_token_limit, 'n');
    const std::string too_long(xml_token_limit + 1, 'n');
    xml_element* root = load("<" + longest + "/>");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(std::strlen(root->name), std::size_t{xml_token_limit});
    xml_drop_document(root);
    EXPECT_EQ(parse("<" + too_long + "/>"), 5);
    EXPECT_EQ(xml_load_document("doc.xml"), nullptr);

    // A quoted run counts its two quotes.
    const std::string run(xml_token_limit - 2, 'v');
    // The run has two characters less than the limit, so with its quotes it is exactly as long as
    // allowed, both as an attribute value and as content. The x added in the failing cases brings
    // it to the limit plus one.
    root = load("<a v=\"" + run + "\">'" + run + "'</a>");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(stored(root, "v"), run);
    EXPECT_EQ(value_of(root), "'" + run + "'");
    xml_drop_document(root);
    EXPECT_EQ(parse("<a v=\"" + run + "x\"/>"), 5);
    EXPECT_EQ(parse("<a>'" + run + "x'</a>"), 5);
    // Elements built before the failure are released (the fixture checks the counters).
    EXPECT_EQ(xml_load_document("doc.xml"), nullptr);
    // Here b and its attribute already hang below a when the long word fails, so there is a partly
    // built tree to release.
    EXPECT_EQ(parse("<a><b x='1'>" + too_long + "</b></a>"), 5);
    EXPECT_EQ(xml_load_document("doc.xml"), nullptr);
}

TEST_F(xml_parse_test, CarriageReturnsAreDroppedAndByteZeroEndsTheInput)
{
    // Carriage returns go even from inside quotes: '\r' is stored as two quotes with nothing
    // between them, and "1\r\n2" keeps only the line feed.
    std::string document = "<a v=\"1\r\n2\" w='\r'>t\r\nu\r</a>";
    // The zero byte is appended on its own because a string made from a literal would end at it.
    // The garbage behind it would give code 2 if it were read.
    document += '\0';
    document += "<<<garbage";
    xml_element* root = load(document);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(stored(root, "v"), "1\n2");
    EXPECT_EQ(stored(root, "w"), "''");
    EXPECT_EQ(value_of(root), "t\nu");
    xml_drop_document(root);
    // The zero byte comes before the end tag, so a is still open when the input ends and the code
    // is 3.
    std::string cut = "<a>x";
    cut += '\0';
    cut += "</a>";
    EXPECT_EQ(parse(cut), 3);
    EXPECT_EQ(xml_load_document("doc.xml"), nullptr);
}

struct failure_record {
    std::string file_name;
    int code = -1;
    int line = -1;
    int calls = 0;
};
// The failure callback receives no context or user pointer, so its record has to be a global. A
// test resets it before it counts calls.
failure_record last_failure;

int record_failure(const char* file_name, int code, int line)
{
    last_failure.file_name = file_name;
    last_failure.code = code;
    last_failure.line = line;
    last_failure.calls++;
    // The parse returns this number in place of its own code, so 77 proves that the callback's
    // answer is passed on.
    return 77;
}

TEST_F(xml_parse_test, FailureCallbackGetsCodeAndLine)
{
    xml_callbacks callbacks{};
    callbacks.failure = record_failure;
    last_failure = failure_record{};
    // Lines count from zero and only line feeds count: two of them come before <b x>, so the line
    // is 2. The carriage return adds nothing.
    EXPECT_EQ(parse("<a>\r\n\n <b x>\n</a>", &callbacks), 77);
    EXPECT_EQ(last_failure.file_name, "doc.xml");
    EXPECT_EQ(last_failure.code, 2);
    EXPECT_EQ(last_failure.line, 2);
    // Success and an unclosed document do not go to the failure callback.
    last_failure = failure_record{};
    EXPECT_EQ(parse("<a/>", &callbacks), 0);
    EXPECT_EQ(parse("<a>\n", &callbacks), 3);
    EXPECT_EQ(last_failure.calls, 0);
    EXPECT_EQ(parse("<" + std::string(xml_token_limit + 1, 'n'), &callbacks), 77);
    EXPECT_EQ(last_failure.code, 5);
    EXPECT_EQ(last_failure.line, 0);
}

// Records every callback as a short event, in user slot 0's string.
std::string& events_of(xml_parser_context* context)
{
    // Slot 0 holds what a test passes as the last argument of parse. The cast needs a std::string
    // there, so these callbacks cannot be combined with gather_end, which expects a gathered
    // object in the same slot.
    return *static_cast<std::string*>(context->user[0]);
}

int event_start(xml_parser_context* context, const char* name)
{
    events_of(context) += "S(" + std::string(name) + ")";
    return 0;
}
int event_name(xml_parser_context* context, const char* name)
{
    events_of(context) += "N(" + std::string(name) + ")";
    return 0;
}
// The value arrives with its quotes, double ones included, unlike a value stored in an element.
int event_value(xml_parser_context* context, const char* value)
{
    events_of(context) += "V(" + std::string(value) + ")";
    return 0;
}
// A line feed is written as a backslash and an n, which keeps the expected string readable in one
// line.
int event_space(xml_parser_context* context, int c)
{
    events_of(context) += c == '\n' ? "W(\\n)" : "W(" + std::string(1, static_cast<char>(c)) + ")";
    return 0;
}
int event_text(xml_parser_context* context, const char* word)
{
    events_of(context) += "T(" + std::string(word) + ")";
    return 0;
}
int event_character(xml_parser_context* context, int c)
{
    events_of(context) += "C(" + std::string(1, static_cast<char>(c)) + ")";
    return 0;
}
int event_end(xml_parser_context* context)
{
    events_of(context) += "E";
    // Whatever is put into context->result during the parse appears in callbacks.result
    // afterwards, which the order test compares with the address of its string.
    context->result = context->user[0];
    return 0;
}

// Starts from zeroed members, so the failure callback stays null and a test may replace single
// entries without touching the others.
xml_callbacks event_callbacks()
{
    xml_callbacks callbacks{};
    callbacks.start_element = event_start;
    callbacks.atribute_name = event_name;
    callbacks.atribute_value = event_value;
    callbacks.white_space = event_space;
    callbacks.text = event_text;
    callbacks.character = event_character;
    callbacks.end_element = event_end;
    return callbacks;
}

TEST_F(xml_parse_test, CallbacksSeeTheDocumentInOrder)
{
    xml_callbacks callbacks = event_callbacks();
    std::string events;
    EXPECT_EQ(parse(" <a x='1' y=\"2\"> hi <b/>!\n</a> tail", &callbacks, &events), 0);
    // The space before <a and the text after </a> produce no events, because no element is open
    // there. Within a, "hi" is a word, "!" is a single character and each white space is an event
    // of its own, including the one before the first word that the loader would drop.
    EXPECT_EQ(events, "S(a)N(x)V('1')N(y)V(\"2\")W( )T(hi)W( )S(b)EC(!)W(\\n)E");
    EXPECT_EQ(callbacks.result, &events);
}

// Any result other than 0 and 48 would do here; 9 is not one of the parser's codes in these tests,
// so it can only have come from this function.
int stop_at_start(xml_parser_context*, const char*)
{
    return 9;
}
int nothing_open(xml_parser_context*)
{
    return 48;
}

TEST_F(xml_parse_test, CallbackResultsEndTheParse)
{
    xml_callbacks callbacks = event_callbacks();
    std::string events;
    callbacks.start_element = stop_at_start;
    // The parse stops at the first start tag and hands back the 9. No event is recorded because
    // the recording function was replaced.
    EXPECT_EQ(parse("<a><b/></a>", &callbacks, &events), 9);
    EXPECT_EQ(events, "");
    // 48 ends the parse early and counts as success.
    callbacks = event_callbacks();
    callbacks.end_element = nothing_open;
    events.clear();
    EXPECT_EQ(parse("<a><b/>x</a>", &callbacks, &events), 0);
    // The end of b answers 48, so neither the "x" nor the end tag of a is looked at.
    EXPECT_EQ(events, "S(a)S(b)");
    // Results of the content callbacks are not used.
    callbacks = event_callbacks();
    callbacks.text = stop_at_start;
    events.clear();
    EXPECT_EQ(parse("<a>word</a>", &callbacks, &events), 0);
    // The 9 from the text callback does not stop the parse, and the T event is missing only
    // because its recorder was replaced.
    EXPECT_EQ(events, "S(a)E");
}

TEST_F(xml_parse_test, ResultSlotIsNotWrittenWhenTheFileCannotBeOpened)
{
    xml_callbacks callbacks = event_callbacks();
    int marker = 0;
    callbacks.result = &marker;
    // The open fails before the slot is touched, so the marker is still there.
    EXPECT_EQ(xml_parse_file("missing.xml", &callbacks, nullptr), 4);
    EXPECT_EQ(callbacks.result, &marker);
    std::string events;
    EXPECT_EQ(parse("<a>", &callbacks, &events), 3);
    // Once the file is open the slot is written even if the parse fails. The end callback never
    // ran for the unclosed element, so the result is null.
    EXPECT_EQ(callbacks.result, nullptr);
}

// Readers of the gathered text are only usable while the parse runs, so the end callback takes
// copies of each into the strings of user slot 0.
struct gathered {
    std::string text, path, decoded;
    // The 9s are a filler that differs from the expected values, so an expected 0 shows that the
    // reader wrote the place of a number it did not find.
    unsigned numbers[3] = {9, 9, 9};
    int found = -1;
    int length = -1;
};

// The readers give new texts, which the holders liberate on return after the strings have taken
// their copies. It runs at each end tag and overwrites the earlier result, so the documents used
// with it have one element.
int gather_end(xml_parser_context* context)
{
    auto* out = static_cast<gathered*>(context->user[0]);
    owned_text text(xml_context_text(context));
    owned_text path(xml_context_path(context));
    owned_text decoded(xml_context_decoded(context));
    out->text = text.text;
    out->path = path.text;
    out->decoded = decoded.text;
    out->found = xml_context_numbers(context, &out->numbers[0], &out->numbers[1], &out->numbers[2]);
    out->length = context->length;
    return 0;
}

TEST_F(xml_parse_test, DefaultCallbacksGatherTheContent)
{
    struct gather_case {
        const char* document;
        const char* text;
        const char* path;
        const char* decoded;
        int found;
        unsigned numbers[3];
    };
    // Numbers are separated by spaces, one or more, and at most three are taken: "1  2 3 4" gives
    // 1, 2 and 3. A tab ends the search, so " 10 20\t30" finds two and leaves the third at 0. The
    // path form turns backslashes into slashes, and the decoded form turns &eacute; into byte
    // 0x82. The space at the start is kept here, unlike in an element's value.
    const gather_case cases[] = {
        {"<n> 10 20\t30</n>", " 10 20\t30", " 10 20\t30", " 10 20\t30", 2, {10, 20, 0}},
        {"<n>1  2 3 4</n>", "1  2 3 4", "1  2 3 4", "1  2 3 4", 3, {1, 2, 3}},
        {"<p>C:\\dir\\f.txt</p>", "C:\\dir\\f.txt", "C:/dir/f.txt", "C:\\dir\\f.txt", 0, {0, 0, 0}},
        {"<d>a&lt;b &eacute;&amp;</d>",
         "a&lt;b &eacute;&amp;",
         "a&lt;b &eacute;&amp;",
         "a<b \x82&",
         0,
         {0, 0, 0}},
    };
    for (const gather_case& c : cases) {
        SCOPED_TRACE(c.document);
        // Only the end callback is set, so the gathering itself is done by the parser's default
        // callbacks.
        xml_callbacks callbacks{};
        callbacks.end_element = gather_end;
        gathered out;
        EXPECT_EQ(parse(c.document, &callbacks, &out), 0);
        EXPECT_EQ(out.text, c.text);
        EXPECT_EQ(out.path, c.path);
        EXPECT_EQ(out.decoded, c.decoded);
        EXPECT_EQ(out.found, c.found);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(out.numbers[i], c.numbers[i]) << i;
    }
}

TEST_F(xml_parse_test, ContextTextGrowsPastItsFirstBuffer)
{
    std::string content;
    // 5000 times five characters makes 25000 bytes. The full comparison shows that nothing is lost
    // or doubled when the buffer grows, and the length must agree with it.
    for (int i = 0; i < 5000; i++)
        content += "word ";
    xml_callbacks callbacks{};
    callbacks.end_element = gather_end;
    gathered out;
    EXPECT_EQ(parse("<a>" + content + "</a>", &callbacks, &out), 0);
    EXPECT_EQ(out.text, content);
    EXPECT_EQ(out.length, static_cast<int>(content.size()));
}

// Lets the parse go on without recording or printing anything for a start tag.
int count_start(xml_parser_context*, const char*)
{
    return 0;
}

TEST_F(xml_parse_test, EchoPrintsEveryCharacterTakenFromTheFile)
{
    EXPECT_EQ(xml_set_echo(1), 1);
    std::string document = "<a k=\"v\">x\r\n</a>";
    document += '\0';
    document += "hidden";
    // With these callbacks in place of the default ones the console receives the echo alone, since
    // the events go into a string.
    xml_callbacks quiet = event_callbacks();
    quiet.start_element = count_start;
    std::string events;
    capture_console();
    EXPECT_EQ(parse(document, &quiet, &events), 0);
    // The carriage return and all that follows the zero byte are missing from the echo.
    EXPECT_EQ(captured_console(), "<a k=\"v\">x\n</a>");
    // The default callbacks add their own forms, each after the characters it was read from.
    capture_console();
    EXPECT_EQ(parse("<a k=v/>"), 0);
    // A token is known to be complete only when the character after it has been read, so the echo
    // runs one character ahead. "<a " is followed by the callback's "<a>", "k=" by " k", "v/" by
    // "=v", and ">" by "</end>".
    EXPECT_EQ(captured_console(), "<a <a>k= kv/=v></end>");
    // With the echo off the default callbacks print nothing either, as the second parse shows. The
    // setting outlasts a parse and must be turned off again.
    xml_set_echo(0);
    capture_console();
    EXPECT_EQ(parse("<a k=v/>"), 0);
    EXPECT_EQ(captured_console(), "");
}

TEST_F(xml_parse_test, Lookups)
{
    xml_element* root = load("<r><a><b><x id='1'/></b></a><c><x id='2'/></c><d/><d id='3'/></r>");
    ASSERT_NE(root, nullptr);
    // xml_find_element looks at the element itself and its direct children: r and d are found,
    // while x lies one or two levels further down and is not.
    EXPECT_EQ(xml_find_element(root, "r"), root);
    EXPECT_EQ(xml_find_element(root, "x"), nullptr);
    xml_element* d = xml_find_element(root, "d");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->first_atribute, nullptr);
    // The sibling search begins with the element it is given. Starting from d->next it finds the
    // second d, and starting from the first child it finds the first.
    EXPECT_EQ(stored(xml_find_sibling(d->next, "d"), "id"), "'3'");
    EXPECT_EQ(xml_find_sibling(root->first_child, "d"), d);
    EXPECT_EQ(xml_find_sibling(root->first_child, nullptr), nullptr);
    // Each level's children are looked at before the search descends into the first of them.
    EXPECT_EQ(stored(xml_search_element(root, "x"), "id"), "'1'");
    EXPECT_EQ(xml_search_element(root, "r"), root);
    EXPECT_EQ(xml_search_element(root, "c"), root->first_child->next);
    EXPECT_EQ(xml_search_element(root, "missing"), nullptr);
    EXPECT_EQ(xml_search_element(nullptr, "x"), nullptr);
    EXPECT_EQ(xml_find_element(nullptr, "x"), nullptr);
    EXPECT_EQ(xml_find_element(root, nullptr), nullptr);
    // The attribute lookup stays on the element it is given; the ids further down do not count.
    EXPECT_EQ(xml_find_atribute(root, "id"), nullptr);
    EXPECT_EQ(xml_find_atribute(nullptr, "id"), nullptr);
    // Names compare exactly; elements without a name never match.
    EXPECT_EQ(xml_find_element(root, "R"), nullptr);
    // The nameless element is linked below the root, so dropping the document releases it too.
    xml_element* nameless = xml_allocate_element();
    xml_add_child(root, nameless);
    EXPECT_EQ(xml_search_element(root, ""), nullptr);
    xml_drop_document(root);
}

TEST_F(xml_parse_test, SearchPrefersAShallowChildOfTheSameLevel)
{
    xml_element* root = load("<r><a><x id='deep'/></a><x id='near'/></r>");
    ASSERT_NE(root, nullptr);
    // The children of r are a and x, and both are compared before the search goes into a, so the
    // near one wins although the deep one comes first in the text.
    EXPECT_EQ(stored(xml_search_element(root, "x"), "id"), "'near'");
    xml_drop_document(root);
}

TEST_F(xml_parse_test, ElementModelLinksAndAppends)
{
    xml_element* parent = xml_allocate_element();
    xml_element* first = xml_allocate_element();
    xml_element* second = xml_allocate_element();
    xml_atribute* one = xml_allocate_atribute();
    xml_atribute* two = xml_allocate_atribute();
    ASSERT_TRUE(parent && first && second && one && two);
    EXPECT_EQ(parent->spare, nullptr);
    xml_add_child(parent, first);
    xml_add_child(parent, second);
    // A null parent or child changes nothing: the links checked below are those of the two calls
    // before.
    xml_add_child(nullptr, first);
    xml_add_child(parent, nullptr);
    EXPECT_EQ(parent->first_child, first);
    EXPECT_EQ(parent->last_child, second);
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(second->previous, first);
    EXPECT_EQ(second->parent, parent);
    xml_add_atribute(parent, one);
    xml_add_atribute(parent, two);
    EXPECT_EQ(parent->first_atribute, one);
    EXPECT_EQ(parent->last_atribute, two);
    EXPECT_EQ(two->previous, one);

    // Code 50 refuses a null target, a null source and, further down, a negative length. A length
    // of 0 is accepted, but it leaves a null value null instead of making an empty text.
    EXPECT_EQ(xml_append_text(nullptr, "x", 1), 50);
    EXPECT_EQ(xml_append_text(&first->value, nullptr, 1), 50);
    EXPECT_EQ(xml_append_text(&first->value, "x", 0), 0);
    EXPECT_EQ(first->value, nullptr);
    // The length decides, not the end of the string: three characters of "hello" give "hel", and
    // the six of " world" make it "hel world".
    EXPECT_EQ(xml_append_text(&first->value, "hello", 3), 0);
    EXPECT_EQ(xml_append_text(&first->value, " world", 6), 0);
    EXPECT_STREQ(first->value, "hel world");
    EXPECT_EQ(xml_append_text(&first->value, "x", -1), 50);
    EXPECT_STREQ(first->value, "hel world");

    // Releasing the parent takes its children, attributes and their texts along, so first, second,
    // one and two must not be used or released afterwards. The function answers null for any
    // argument.
    EXPECT_EQ(xml_liberate_element(parent), nullptr);
    EXPECT_EQ(xml_liberate_element(nullptr), nullptr);
    EXPECT_EQ(xml_liberate_atribute(nullptr), nullptr);
}

// Linking a node that hangs elsewhere moves it, and a link that would close a cycle is refused:
// either fault leaves two owners for one node or a tree that lookups walk for ever.
TEST_F(xml_parse_test, LinkingMovesNodesAndRefusesCycles)
{
    // A null parent makes an element that hangs nowhere, so the test has to release both trees
    // itself.
    xml_element* first = xml_add_named_child(nullptr, "first");
    xml_element* second = xml_add_named_child(nullptr, "second");
    xml_element* moved = xml_add_named_child(first, "moved");
    xml_element* stays = xml_add_named_child(first, "stays");
    xml_add_child(second, moved);
    ASSERT_EQ(child_names(first), (std::vector<std::string>{"stays"}));
    // The element that stays becomes the head of the list, so its link back to the moved one must
    // be gone.
    ASSERT_EQ(stays->previous, nullptr);
    ASSERT_EQ(child_names(second), (std::vector<std::string>{"moved"}));
    ASSERT_EQ(moved->parent, second);

    // Below itself or below its own descendant: refused, the tree stays as it was.
    xml_element* deep = xml_add_named_child(moved, "deep");
    xml_add_child(second, second);
    // second is the grandparent of deep, so this link would close a circle over two levels. The
    // calls around it try the shortest circle, an element below itself.
    xml_add_child(deep, second);
    xml_add_child(moved, moved);
    ASSERT_EQ(second->parent, nullptr);
    ASSERT_EQ(child_names(second), (std::vector<std::string>{"moved"}));
    ASSERT_EQ(child_names(moved), (std::vector<std::string>{"deep"}));
    // A name that does not occur makes the search visit the whole tree, which would not end if one
    // of the refused links had been made.
    EXPECT_EQ(xml_search_element(second, "missing"), nullptr);
    EXPECT_EQ(xml_search_element(second, "deep"), deep);

    // An attribute moves from one element to the other; linking it again where it is keeps one entry.
    xml_atribute* flag = xml_add_named_atribute(first, "flag", "1");
    xml_add_named_atribute(first, "other", "2");
    xml_add_atribute(second, flag);
    // The same link a second time must not leave the attribute pointing to itself, which the null
    // next and previous below rule out.
    xml_add_atribute(second, flag);
    ASSERT_EQ(atribute_names(first), (std::vector<std::string>{"other"}));
    ASSERT_EQ(first->first_atribute->previous, nullptr);
    ASSERT_EQ(atribute_names(second), (std::vector<std::string>{"flag"}));
    ASSERT_EQ(flag->next, nullptr);
    ASSERT_EQ(flag->previous, nullptr);
    xml_add_named_atribute(second, "last", "3");
    // With another attribute behind it, linking flag again takes it out and appends it at the end,
    // so the order changes from flag, last to last, flag.
    xml_add_atribute(second, flag);
    ASSERT_EQ(atribute_names(second), (std::vector<std::string>{"last", "flag"}));

    xml_liberate_element(first);
    xml_liberate_element(second);
}

TEST_F(xml_parse_test, EntityConversions)
{
    // Direction 1 turns entities into bytes, 2 turns bytes into entities, and 3 leaves the text as
    // it is.
    struct entity_case {
        const char* text;
        int direction;
        const char* result;
    };
    // Decoding goes over the text once: "&amp;lt;" becomes "&lt;" and is not decoded further.
    // Names compare with their case, and an unknown or unfinished entity stays as written. The
    // very long unknown one checks that a known entity right behind it is still decoded.
    const entity_case cases[] = {
        {"&agrave;&aacute;&acirc;&egrave;&eacute;&ecirc;&igrave;&iacute;&icirc;", 1,
         "\x85\xa0\x83\x8a\x82\x88\x8d\xa1\x8c"},
        {"&ograve;&oacute;&ocirc;&ugrave;&uacute;&ucirc;&ccedil;&uuml;", 1,
         "\x95\xa2\x93\x97\xa3\x96\x87\x81"},
        {"&auml;&ouml;&Uuml;&Auml;&Ouml;", 1, "\x84\x94\x9a\x8e\x99"},
        {"a&lt;b&gt;c&amp;d&quot;e", 1, "a<b>c&d\"e"},
        {"&amp;lt; &unknown; & &amp &", 1, "&lt; &unknown; & &amp &"},
        {"&AMP; &Lt;", 1, "&AMP; &Lt;"},
        {"&aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;&lt;", 1, "&aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;<"},
        {"a<b & \x85\"x\x9a>", 2, "a&lt;b &amp; &agrave;&quot;x&Uuml;&gt;"},
        {"plain text", 2, "plain text"},
        {"", 2, ""},
        {"&lt;", 3, "&lt;"},
    };
    for (const entity_case& c : cases) {
        SCOPED_TRACE(c.text);
        char* text = allocate_string(c.text);
        // The address of the pointer is passed because the result may need another buffer, as when
        // "<" grows into "&lt;". The test liberates whatever the pointer holds afterwards.
        EXPECT_EQ(xml_convert_entities(&text, c.direction), 0);
        EXPECT_STREQ(text, c.result);
        liberate(text);
    }
    char* same = allocate_string("nothing to encode");
    char* before = same;
    xml_convert_entities(&same, 2);
    // When nothing needs encoding the text stays in its own buffer, so the pointer is unchanged.
    EXPECT_EQ(same, before);
    liberate(same);
    char* missing = nullptr;
    EXPECT_EQ(xml_convert_entities(&missing, 1), 50);
    EXPECT_EQ(xml_convert_entities(nullptr, 2), 50);
    // Checks the first and the last entry, which also ties xml_entity_count to the end of the
    // table.
    EXPECT_STREQ(xml_entity_table[0].entity, "&agrave;");
    EXPECT_STREQ(xml_entity_table[xml_entity_count - 1].entity, "&quot;");
}

TEST_F(xml_parse_test, DecodeQuotesAndReplaceText)
{
    char* text = allocate_string("no quotes here");
    char* before = text;
    EXPECT_EQ(xml_decode_quotes(text), before);
    liberate(text);
    // The function takes over the text and gives back the one to liberate, so the argument needs
    // no variable of its own. The last "&quot" has no semicolon and stays.
    text = xml_decode_quotes(allocate_string("&quot;a&quot;&quot;b&quot"));
    EXPECT_STREQ(text, "\"a\"\"b&quot");
    liberate(text);
    EXPECT_EQ(xml_decode_quotes(nullptr), nullptr);

    char small[5];
    const char* source = "x-y-z";
    // The answer is the room needed for the full result with its closing zero: "x+++y+++z" has 9
    // characters, so 10. The buffer of 5 receives the first four characters and a zero.
    EXPECT_EQ(xml_replace_text(nullptr, source, small, sizeof small, "-", "+++"), 10);
    EXPECT_STREQ(small, "x+++");
    // Exactly the 10 bytes needed, so a miscount by one would cut the text.
    char large[10];
    // Whichever occurrence the caller hands in as the first match, every occurrence is replaced.
    for (const char* first_match : {source + 1, source + 3}) {
        SCOPED_TRACE(first_match);
        EXPECT_EQ(xml_replace_text(first_match, source, large, sizeof large, "-", "+++"), 10);
        EXPECT_STREQ(large, "x+++y+++z");
    }
    // An empty search text replaces nothing: the 5 characters of the source and the zero make 6.
    EXPECT_EQ(xml_replace_text(nullptr, source, large, sizeof large, "", "+"), 6);
    EXPECT_STREQ(large, "x-y-z");
    // A first match that is not an occurrence in the source is looked up again.
    EXPECT_EQ(xml_replace_text("elsewhere", source, large, sizeof large, "-", ""), 4);
    EXPECT_STREQ(large, "xyz");
    // Without a buffer the call only measures: "x--y--z" has 7 characters, and the zero makes 8.
    EXPECT_EQ(xml_replace_text(nullptr, source, nullptr, 0, "-", "--"), 8);
}

TEST_F(xml_parse_test, DeepNestingLoadsAndReleasesWithoutRecursion)
{
    // At this depth a function that called itself once per level could exhaust the stack while
    // loading, searching or releasing.
    constexpr int depth = 200000;
    std::string document;
    for (int i = 0; i < depth; i++)
        document += "<a>";
    document += "<x/>";
    // The end tags go into a copy, so that document stays unclosed for the last check.
    std::string closed = document;
    for (int i = 0; i < depth; i++)
        closed += "</a>";
    xml_element* root = load(closed);
    ASSERT_NE(root, nullptr);
    xml_element* x = xml_search_element(root, "x");
    ASSERT_NE(x, nullptr);
    int levels = 0;
    for (xml_element* e = x->parent; e != nullptr; e = e->parent)
        levels++;
    // x itself is not counted, so the parents are exactly the opened elements, up to the root,
    // whose parent is null.
    EXPECT_EQ(levels, depth);
    xml_drop_document(root);
    // Unclosed, the whole open tree is released again.
    EXPECT_EQ(load(document), nullptr);
}

TEST_F(xml_parse_test, LargeDocumentsOfAtributesAndContent)
{
    constexpr int count = 50000;
    std::string document = "<a";
    for (int i = 0; i < count; i++)
        document += " n" + std::to_string(i) + "='" + std::to_string(i) + "'";
    document += ">";
    std::string content;
    for (int i = 0; i < count; i++) {
        // Each word begins with a letter, so the content has no white space at its start for the
        // loader to drop and can be compared in full. Commas and line feeds after every seventh
        // word mix single characters in with the words.
        content += 'w';
        content += std::to_string(i);
        content += i % 7 == 0 ? ",\n" : " ";
    }
    document += content + "</a>";
    xml_element* root = load(document);
    ASSERT_NE(root, nullptr);
    // The last attribute carries the last number written, 49999, which shows that the tail pointer
    // followed all the additions.
    EXPECT_EQ(xml_atribute_number(root->last_atribute), count - 1);
    EXPECT_STREQ(root->last_atribute->name, ("n" + std::to_string(count - 1)).c_str());
    EXPECT_EQ(value_of(root), content);
    xml_drop_document(root);
}

}  // namespace
