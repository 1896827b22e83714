// Tests of header records and lists: creation, exact-name lookup, insertion at either end, extension,
// duplication and dropping, with links checked both ways and every block given back.
#include "rest/rest.h"
#include "tests/rest/rest_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "name=value" of every header, following the next links.
std::vector<std::string> forward(const rest_header* first)
{
    // A null text reads "(none)", which keeps a missing value apart from an empty one: "B=(none)"
    // against "B=".
    std::vector<std::string> texts;
    for (const rest_header* header = first; header != nullptr; header = header->next)
        texts.push_back((header->name != nullptr ? std::string(header->name) : "(none)") + "=" +
                        (header->value != nullptr ? header->value : "(none)"));
    return texts;
}

// True when every previous link points back at the header before it.
bool linked_back(const rest_header* first)
{
    // Starting from null makes the first header's own previous link part of the check. An empty
    // list gives true.
    const rest_header* before = nullptr;
    for (const rest_header* header = first; header != nullptr; header = header->next) {
        if (header->previous != before) return false;
        before = header;
    }
    return true;
}

using texts = std::vector<std::string>;

TEST(RestHeader, CreateCopiesBothTextsAndRefusesNulls)
{
    allocation_balance balance;
    // Arrays have addresses of their own, so the pointer comparison below tells a copy from a
    // stored argument.
    char name[] = "Accept";
    char value[] = "application/json";
    rest_header* header = rest_create_header(name, value);
    ASSERT_NE(header, nullptr);
    EXPECT_NE(header->name, name);
    EXPECT_STREQ(header->name, "Accept");
    EXPECT_STREQ(header->value, "application/json");
    EXPECT_EQ(header->previous, nullptr);
    EXPECT_EQ(header->next, nullptr);
    EXPECT_EQ(header->owner, nullptr);
    EXPECT_EQ(rest_liberate_header(header), nullptr);
    EXPECT_EQ(rest_create_header(nullptr, "v"), nullptr);
    EXPECT_EQ(rest_create_header("n", nullptr), nullptr);
    EXPECT_EQ(rest_liberate_header(nullptr), nullptr);
    EXPECT_EQ(balance.held(), 0);
}

TEST(RestHeader, ResolveComparesNamesExactlyAndFindsTheFirst)
{
    allocation_balance balance;
    rest_request* request = rest_allocate_request();
    rest_request_header(request, "Content-Length", "10");
    rest_request_new_header(request);  // a header without a name is passed over
    rest_request_header(request, "Host", "first");
    rest_request_header(request, "Host", "second");
    struct resolve_case {
        const char* name;
        const char* value;
    };
    // A null value stands for "not found". "content-length" fails on case, "Hos" is just the start
    // of a name, and the empty name must not match the nameless header in the list. Of the two
    // Host headers the earlier one, "first", is the answer.
    const resolve_case cases[] = {
        {"Content-Length", "10"}, {"content-length", nullptr}, {"CONTENT-LENGTH", nullptr},
        {"Host", "first"},        {"Hos", nullptr},            {"", nullptr},
    };
    for (const resolve_case& entry : cases) {
        rest_header* found = rest_resolve_header(request->first_header, entry.name);
        EXPECT_EQ(rest_shown(found != nullptr ? found->value : nullptr), rest_shown(entry.value)) << entry.name;
    }
    EXPECT_EQ(rest_resolve_header(request->first_header, nullptr), nullptr);
    EXPECT_EQ(rest_resolve_header(nullptr, "Host"), nullptr);
    rest_liberate_request(request);
    EXPECT_EQ(balance.held(), 0);
}

TEST(RestHeader, PrefixAndPostfixLinkBothWays)
{
    allocation_balance balance;
    rest_header* b = rest_create_header("B", "2");
    // The new header is returned and becomes the head of the list; b still points at B, now in
    // second place.
    rest_header* head = rest_prefix_header(b, "A", "1");
    ASSERT_NE(head, nullptr);
    rest_header* d = rest_postfix_header(b, "D", "4");
    EXPECT_EQ(forward(head), (texts{"A=1", "B=2", "D=4"}));
    // In mid-list the new header goes in between and nothing behind it is lost.
    rest_header* c = rest_postfix_header(b, "C", "3");
    EXPECT_EQ(forward(head), (texts{"A=1", "B=2", "C=3", "D=4"}));
    // D was linked behind B before C came, so its previous link has to move to C as well;
    // forward() alone would not show a stale one.
    EXPECT_EQ(d->previous, c);
    EXPECT_TRUE(linked_back(head));
    // Refused calls return null and must leave the list as it was, which the comparison after them
    // confirms. Without a list, postfix has nothing to follow and refuses, while prefix makes a
    // list of one header.
    EXPECT_EQ(rest_prefix_header(head, nullptr, "x"), nullptr);
    EXPECT_EQ(rest_postfix_header(d, "E", nullptr), nullptr);
    EXPECT_EQ(rest_postfix_header(nullptr, "E", "5"), nullptr);
    EXPECT_EQ(forward(head), (texts{"A=1", "B=2", "C=3", "D=4"}));
    rest_header* lone = rest_prefix_header(nullptr, "Cookie", "a=1");
    EXPECT_EQ(forward(lone), (texts{"Cookie=a=1"}));
    EXPECT_EQ(rest_liberate_headers(lone), 0);
    EXPECT_EQ(rest_liberate_headers(head), 0);
    EXPECT_EQ(rest_liberate_headers(nullptr), 0);
    EXPECT_EQ(balance.held(), 0);
}

// A text passed in belongs to the call, whether it is joined, empty or has no header to take it.
// The test releases none of them itself, so one left over would show in the balance.
TEST(RestHeader, ExtendAppendsAndAlwaysTakesTheText)
{
    allocation_balance balance;
    rest_header* header = rest_create_header("X", "first");
    rest_extend_header(header, allocate_string(" second"));
    EXPECT_STREQ(header->value, "first second");
    rest_extend_header(header, allocate_string(""));
    EXPECT_STREQ(header->value, "first second");
    EXPECT_EQ(rest_extend_header(header, nullptr), header);
    rest_header* blank = rest_create_header("Y", "");
    // Creation refuses a null value, so it is taken away afterwards; extending such a header must
    // make the new text the whole value.
    blank->value = liberate(blank->value);
    rest_extend_header(blank, allocate_string("\tvalue"));
    EXPECT_STREQ(blank->value, "\tvalue");
    EXPECT_EQ(rest_extend_header(nullptr, allocate_string("lost")), nullptr);
    rest_liberate_header(header);
    rest_liberate_header(blank);
    EXPECT_EQ(balance.held(), 0);
}

TEST(RestHeader, DuplicateCopiesNamedHeadersInOrder)
{
    allocation_balance balance;
    rest_request* request = rest_allocate_request();
    rest_request_header(request, "A", "1");
    // This header has neither name nor value and is left out of the copy. B has a name but no
    // value and is kept, so four headers give three.
    rest_request_new_header(request);
    rest_header* valueless = rest_request_new_header(request);
    valueless->name = allocate_string("B");
    rest_request_header(request, "C", "3");
    rest_header* copy = rest_duplicate_headers(request->first_header);
    EXPECT_EQ(forward(copy), (texts{"A=1", "B=(none)", "C=3"}));
    EXPECT_TRUE(linked_back(copy));
    EXPECT_NE(copy, request->first_header);
    EXPECT_NE(copy->name, request->first_header->name);
    // The copy belongs to no request, so it is released on its own and not with the request it
    // came from.
    EXPECT_EQ(copy->owner, nullptr);
    EXPECT_EQ(rest_duplicate_headers(nullptr), nullptr);
    rest_liberate_headers(copy);
    rest_liberate_request(request);
    EXPECT_EQ(balance.held(), 0);
}

TEST(RestHeader, DropUnlinksOwnedHeadersFromAnyPlace)
{
    struct drop_case {
        const char* dropped;
        texts left;
    };
    // Dropping the first, middle and last of three headers tests first_header, the two inner links
    // and last_header in turn.
    const drop_case cases[] = {
        {"A", {"B=2", "C=3"}},
        {"B", {"A=1", "C=3"}},
        {"C", {"A=1", "B=2"}},
    };
    allocation_balance balance;
    for (const drop_case& entry : cases) {
        rest_request* request = rest_allocate_request();
        rest_request_header(request, "A", "1");
        rest_request_header(request, "B", "2");
        rest_request_header(request, "C", "3");
        EXPECT_EQ(rest_drop_header(rest_resolve_header(request->first_header, entry.dropped)), nullptr);
        EXPECT_EQ(forward(request->first_header), entry.left) << entry.dropped;
        EXPECT_TRUE(linked_back(request->first_header));
        // The name is the first letter of the last text left: with C dropped, "B=2" gives "B", so
        // last_header must have moved back.
        EXPECT_STREQ(request->last_header->name, entry.left.back().substr(0, 1).c_str());
        rest_liberate_request(request);
    }
    rest_request* request = rest_allocate_request();
    rest_header* only = rest_request_new_header(request);
    EXPECT_EQ(only->owner, request);
    rest_drop_header(only);
    EXPECT_EQ(request->first_header, nullptr);
    EXPECT_EQ(request->last_header, nullptr);
    rest_liberate_request(request);
    EXPECT_EQ(balance.held(), 0);
}

TEST(RestHeader, DropLeavesHeadersWithoutOwnerAlone)
{
    allocation_balance balance;
    rest_response* response = rest_allocate_response();
    rest_header* header = rest_response_header(response, "A", "1");
    // Drop returns null for a header it removed and the header itself for one it left. Headers of
    // a response have no owner, so this one stays linked and goes with the response, while loose
    // must be released by the test.
    EXPECT_EQ(rest_drop_header(header), header);
    EXPECT_EQ(response->first_header, header);
    rest_header* loose = rest_create_header("B", "2");
    EXPECT_EQ(rest_drop_header(loose), loose);
    EXPECT_EQ(rest_drop_header(nullptr), nullptr);
    rest_liberate_header(loose);
    rest_liberate_response(response);
    EXPECT_EQ(balance.held(), 0);
}

}  // namespace
