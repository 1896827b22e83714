// Tests of the XML builders, the rearranging operations, the indented writer in both indentation
// modes, the HTML rendering, the compact dump and the single-line writers.
#include "tests/xml/xml_test_support.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using xml_writer_test = xml_test;

// Follows the next links only, so a broken previous link goes unnoticed here; expect_consistent
// covers that side. A nameless child shows as "(none)", because a std::string cannot be built from
// a null pointer.
std::vector<std::string> child_names(const xml_element* element)
{
    std::vector<std::string> names;
    for (const xml_element* c = element->first_child; c != nullptr; c = c->next)
        names.push_back(c->name != nullptr ? c->name : "(none)");
    return names;
}

// Checks that the sibling links of a parent's children agree in both directions.
void expect_consistent(const xml_element* parent)
{
    // Starting from null demands that the first child has no previous sibling.
    const xml_element* previous = nullptr;
    for (const xml_element* c = parent->first_child; c != nullptr; c = c->next) {
        EXPECT_EQ(c->previous, previous);
        EXPECT_EQ(c->parent, parent);
        previous = c;
    }
    // With no children, previous is still null, so last_child has to be null as well.
    EXPECT_EQ(parent->last_child, previous);
}

// config id="7" holding name (value "ostrel") and empty (flag without value), then the value "tail".
xml_element* sample_tree()
{
    // A null parent gives a free-standing root, which the calling test has to release.
    xml_element* config = xml_add_named_child(nullptr, "config");
    xml_add_named_atribute(config, "id", "7");
    xml_element* name = xml_add_named_child(config, "name");
    // The count is the text length without its terminator: 6 for "ostrel", and 4 for "tail" below.
    xml_append_text(&name->value, "ostrel", 6);
    xml_add_named_atribute(xml_add_named_child(config, "empty"), "flag", nullptr);
    // An element holds a single value, kept apart from its children; the writers put it after
    // them, just before the closing tag.
    xml_append_text(&config->value, "tail", 4);
    return config;
}

// Writes element and whatever siblings follow it to out.xml, with level as the starting
// indentation, and returns the text. Every call replaces the previous content of the file.
std::string written(const xml_element* element, int level)
{
    // Binary mode keeps line feeds untranslated, so the expected strings match byte for byte on
    // every platform.
    std::FILE* file = std::fopen("out.xml", "wb");
    xml_write_tree(file, element, level);
    // Closing flushes the buffered output; reading the file earlier could miss part of it.
    std::fclose(file);
    return read_file("out.xml");
}

// Takes the function as a parameter so that xml_show_tree and xml_show_html, which share a
// signature, go through the same capture.
std::string shown(int (*show)(const xml_element*, int), const xml_element* element, int level)
{
    capture_console();
    show(element, level);
    return captured_console();
}

// In tab mode each attribute takes its own line, one level deeper than its tag. Double quotes
// inside a value are left out, so say "2" is written as say 2.
TEST_F(xml_writer_test, TwoAtributesWithTabsThenOnOneLine)
{
    xml_element* e = xml_add_named_child(nullptr, "e");
    xml_add_named_atribute(e, "a", "1");
    xml_add_named_atribute(e, "b", "say \"2\"");
    EXPECT_EQ(written(e, 0), "<e\n\ta=\"1\"\n\tb=\"say 2\"/>\n");
    // The setter returns the setting it replaces, hence 0, 2 and 4 in turn, and the last call
    // brings tab mode back.
    EXPECT_EQ(xml_set_indent(2), 0);
    EXPECT_EQ(written(e, 0), "<e a=\"1\" b=\"say 2\"/>\n");
    EXPECT_EQ(xml_set_indent(4), 2);
    EXPECT_EQ(xml_set_indent(0), 4);
    xml_liberate_element(e);
}

// Runs one tree through file and console output, first with tabs and then with two spaces a level.
// An element's text stands at the depth of its own tag, not of its children: ostrel is indented
// like name, and tail like config.
TEST_F(xml_writer_test, IndentedWriterInBothModes)
{
    xml_element* config = sample_tree();
    // Unlike xml_write_tree, this puts the XML declaration in front and starts at level 0.
    EXPECT_EQ(xml_write_file(config, "config.xml"), 0);
    EXPECT_EQ(read_file("config.xml"), "<?xml version=\"1.0\" encoding=\"UTF8\"?>\n"
                                       "<config\n\tid=\"7\">\n"
                                       "\t<name>\n\tostrel\n\t</name>\n"
                                       "\t<empty\n\t\tflag=\"\"/>\n"
                                       "tail\n"
                                       "</config>\n");
    // A nonzero indent counts spaces per level and keeps attributes on the tag's line. Starting at
    // level 1, config gets two spaces and name four.
    xml_set_indent(2);
    EXPECT_EQ(written(config, 1), "  <config id=\"7\">\n"
                                  "    <name>\n    ostrel\n    </name>\n"
                                  "    <empty flag=\"\"/>\n"
                                  "  tail\n"
                                  "  </config>\n");
    // With spaces, console and file output are identical; they differ only in tab mode, as the
    // next check shows.
    EXPECT_EQ(shown(xml_show_tree, config, 1), written(config, 1));
    // The flag attribute belongs one level below empty, so at level 2 the console gives it four
    // tabs where the file had two.
    xml_set_indent(0);
    // Standard output indents by two tabs a level.
    EXPECT_EQ(shown(xml_show_tree, config, 0), "<config\n\t\tid=\"7\">\n"
                                               "\t\t<name>\n\t\tostrel\n\t\t</name>\n"
                                               "\t\t<empty\n\t\t\t\tflag=\"\"/>\n"
                                               "tail\n"
                                               "</config>\n");
    xml_liberate_element(config);
}

// The writer goes forward from the element it is given, never back or up: starting at b leaves out
// a and p but still writes c. To write one subtree alone, the element must have no next sibling.
TEST_F(xml_writer_test, WriterFollowsTheSiblingsOfItsFirstElement)
{
    xml_element* parent = xml_add_named_child(nullptr, "p");
    xml_add_named_child(parent, "a");
    xml_element* b = xml_add_named_child(parent, "b");
    xml_add_named_child(b, "inner");
    xml_add_named_child(parent, "c");
    EXPECT_EQ(written(parent->first_child, 0), "<a/>\n<b>\n\t<inner/>\n</b>\n<c/>\n");
    // Level 2 applies to b and its sibling c alike; inner comes out at level 3.
    EXPECT_EQ(written(b, 2), "\t\t<b>\n\t\t\t<inner/>\n\t\t</b>\n\t\t<c/>\n");
    EXPECT_EQ(written(nullptr, 0), "");
    xml_liberate_element(parent);
}

// A missing directory and a null path give the same result, 41. The tree stays with the caller
// either way and is released here.
TEST_F(xml_writer_test, WriteFileFailsOnAPathItCannotOpen)
{
    xml_element* e = xml_add_named_child(nullptr, "e");
    EXPECT_EQ(xml_write_file(e, "no/such/directory/out.xml"), 41);
    EXPECT_EQ(xml_write_file(e, nullptr), 41);
    xml_liberate_element(e);
}

TEST_F(xml_writer_test, WrittenDocumentsLoadBack)
{
    // Covers the values that change on the way: b is in single quotes, which become part of its
    // value, and c contains an encoded double quote. The &amp; in the item text stays encoded
    // through loading, writing and loading again.
    const char* document = "<?xml version=\"1.0\"?>\n<root a=\"1\" b='two' c=\"x&quot;y\">\n"
                           "  <item n=\"1\">first &amp; 'quoted <run>'</item>\n"
                           "  <item n=\"2\"/>text\n</root>\n";
    xml_element* first = load(document);
    // The assertions on pointers end the test before a null result would be dereferenced.
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(xml_write_file(first, "again.xml"), 0);
    EXPECT_EQ(read_file("again.xml"), "<?xml version=\"1.0\" encoding=\"UTF8\"?>\n"
                                      "<root\n\ta=\"1\"\n\tb=\"'two'\"\n\tc=\"xy\">\n"
                                      "\t<item\n\t\tn=\"1\">\n\tfirst &amp; 'quoted <run>'\n\t</item>\n"
                                      "\t<item\n\t\tn=\"2\"/>\n"
                                      "text\n\n"
                                      "</root>\n");
    xml_element* second = xml_load_document("again.xml");
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(xml_find_atribute(second, "a")->value, "1");
    EXPECT_STREQ(xml_find_atribute(second, "b")->value, "'two'");
    // The double quote of c was dropped on writing.
    EXPECT_STREQ(xml_find_atribute(second, "c")->value, "xy");
    // Two items match and the first in document order is returned; the second has no text to
    // compare below.
    xml_element* item = xml_find_element(second, "item");
    ASSERT_NE(item, nullptr);
    // Values keep the line feeds and indentation the writer put around them.
    EXPECT_STREQ(item->value, "first &amp; 'quoted <run>'\n\t");
    // The first load gave "text" with one line feed and the writer added another after it, so a
    // value ending in text grows with each round trip.
    EXPECT_STREQ(second->value, "text\n\n");
    EXPECT_EQ(child_names(second), (std::vector<std::string>{"item", "item"}));
    // Loaded documents go back through xml_drop_document, while trees built by hand use
    // xml_liberate_element; the fixture then expects nothing to be held.
    xml_drop_document(first);
    xml_drop_document(second);
}

// The page text has no indentation, so the level 3 passed in leaves no trace in the output. As
// with the file writer, siblings after the first element are rendered too, which is why after
// appears.
TEST_F(xml_writer_test, HtmlRendering)
{
    xml_element* config = sample_tree();
    xml_element* after = xml_add_named_child(nullptr, "after");
    // Siblings can be linked at the top level, where neither element has a parent.
    xml_insert_after(config, after);
    EXPECT_EQ(shown(xml_show_html, config, 3),
              "&lt;<span class=xmltag>config</span><br><span class=xmlatbn>id</span>=<span "
              "class=xmlatbv>\"7\"</span>"
              "&gt;<br>"
              "&lt;<span class=xmltag>name</span>&gt;<br><span class=xmlvalue>ostrel</span><br>"
              "&lt;/<span class=xmltag>name</span>&gt;<br>"
              "&lt;<span class=xmltag>empty</span><br><span class=xmlatbn>flag</span>=<span "
              "class=xmlatbv>\"\"</span>"
              "/&gt;<br>"
              "<span class=xmlvalue>tail</span><br>&lt;/<span class=xmltag>config</span>&gt;<br>"
              "&lt;<span class=xmltag>after</span>/&gt;<br>");
    // As a sibling, after is no part of config's subtree and needs a release of its own.
    xml_liberate_element(after);
    xml_liberate_element(config);
}

// Angle brackets in values become entities, so they show as text instead of acting as tags. An
// &amp; already in the stored text passes through once and does not turn into &amp;amp;.
TEST_F(xml_writer_test, HtmlRenderingKeepsDocumentTextOutOfThePageMarkup)
{
    xml_element* e = xml_add_named_child(nullptr, "e");
    // The inner double quotes are dropped, as in the file writer, leaving only the pair the
    // renderer puts around the value.
    xml_add_named_atribute(e, "k", "<b>\"x\"");
    // 13 is 8 characters for the tag plus 5 for the entity.
    xml_append_text(&e->value, "<script>&amp;", 13);
    EXPECT_EQ(shown(xml_show_html, e, 0),
              "&lt;<span class=xmltag>e</span><br><span class=xmlatbn>k</span>=<span "
              "class=xmlatbv>\"&lt;b&gt;x\"</span>"
              "&gt;<br><span class=xmlvalue>&lt;script&gt;&amp;</span><br>&lt;/<span "
              "class=xmltag>e</span>&gt;<br>");
    xml_liberate_element(e);
}

// In contrast to the writer and the HTML rendering, the dump stops at the end of the given
// element: after is linked behind config yet absent. Attributes get single quotes, and a line feed
// follows each closed element.
TEST_F(xml_writer_test, DumpShowsOneElementWithItsSubtree)
{
    xml_element* config = sample_tree();
    xml_element* after = xml_add_named_child(nullptr, "after");
    xml_insert_after(config, after);
    capture_console();
    xml_dump_element(config);
    EXPECT_EQ(captured_console(), "<config id='7'><name>ostrel</name>\n<empty flag=''/>\ntail</config>\n");
    capture_console();
    // name has the sibling empty, which must not show up either.
    xml_dump_element(config->first_child);
    EXPECT_EQ(captured_console(), "<name>ostrel</name>\n");
    xml_liberate_element(after);
    xml_liberate_element(config);
}

// These functions write straight to an open file without building elements. The bars in the texts
// mark where a call's output ends, since the encoded and quoted writers add no line end of their
// own, while the tagged ones finish with a carriage return and line feed.
TEST_F(xml_writer_test, SingleLineWriters)
{
    std::FILE* file = std::fopen("lines.txt", "wb");
    xml_write_value(file, "tag", "text & more");
    // Without a text or without a tag nothing is written, not even an empty pair of tags.
    xml_write_value(file, "tag", nullptr);
    xml_write_value(file, nullptr, "text");
    xml_write_raw(file, "raw", "a<b");
    xml_write_raw(file, "raw", nullptr);
    // The largest 32-bit unsigned value; formatted as signed it would come out as -1.
    xml_write_number(file, "n", 4294967295u);
    xml_write_number(file, nullptr, 1);
    // The bar also ends the hex escape, which would otherwise take in any hex digits following it.
    xml_write_encoded(file, "a<b & \x85|");
    xml_write_encoded(file, nullptr);
    xml_write_quoted(file, " v=\"%s\"", "plain|");
    // Quotes in the argument become &quot; here, whereas the attribute writer leaves them out;
    // quotes in the format itself stay as they are.
    xml_write_quoted(file, "%s|", "say \"hi\"");
    // The format may consume only the one string supplied. A second conversion or %n is refused
    // with a nonzero result, and nothing of it reaches the file, not even the leading %s.
    EXPECT_NE(xml_write_quoted(file, "%s %d", "x"), 0);
    EXPECT_NE(xml_write_quoted(file, "%n", "x"), 0);
    // A doubled percent sign and a field width are accepted: ab is padded to four characters,
    // giving "ab" and two spaces.
    xml_write_quoted(file, "100%% %-4s|", "ab");
    std::fclose(file);
    EXPECT_EQ(read_file("lines.txt"), "<tag>text & more</tag>\r\n"
                                      "<raw>a<b</raw>\r\n"
                                      "<n>4294967295</n>\r\n"
                                      "a&lt;b &amp; &agrave;|"
                                      " v=\"plain|\""
                                      "say &quot;hi&quot;|"
                                      "100% ab  |");
}

// Insert puts a child in front and add puts it at the end, so the calls for only, front, the
// nameless one and back produce front, only, nameless, back.
TEST_F(xml_writer_test, BuildersLinkTheirElements)
{
    xml_element* parent = xml_add_named_child(nullptr, "parent");
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->parent, nullptr);
    // In an empty parent the new child is both ends of the list.
    xml_element* only = xml_insert_named_child(parent, "only");
    EXPECT_EQ(parent->first_child, only);
    EXPECT_EQ(parent->last_child, only);
    xml_element* front = xml_insert_named_child(parent, "front");
    xml_element* nameless = add_xml_element(parent);
    ASSERT_NE(nameless, nullptr);
    EXPECT_EQ(nameless->name, nullptr);
    // A null parent is refused here, while xml_add_named_child takes it as a request for a new
    // root.
    EXPECT_EQ(add_xml_element(nullptr), nullptr);
    xml_add_named_child(parent, "back");
    EXPECT_EQ(child_names(parent), (std::vector<std::string>{"front", "only", "(none)", "back"}));
    EXPECT_EQ(front->next, only);
    expect_consistent(parent);

    xml_atribute* a = xml_add_named_atribute(parent, "a", "1");
    xml_atribute* b = xml_add_named_atribute(parent, "b", nullptr);
    EXPECT_EQ(xml_add_named_atribute(nullptr, "c", "3"), nullptr);
    EXPECT_EQ(parent->first_atribute, a);
    EXPECT_EQ(parent->last_atribute, b);
    EXPECT_STREQ(a->value, "1");
    // A missing value stays null in memory; the empty quotes appear only in the output.
    EXPECT_EQ(b->value, nullptr);
    xml_liberate_element(parent);
}

TEST_F(xml_writer_test, CopyIsDeepAndIndependent)
{
    xml_element* config = sample_tree();
    // The source has a parent and a previous sibling, so the null links below show that a copy
    // takes nothing from its surroundings.
    xml_element* copy = xml_copy_element(config->first_child->next);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->parent, nullptr);
    EXPECT_EQ(copy->previous, nullptr);
    EXPECT_EQ(copy->next, nullptr);
    xml_liberate_element(copy);

    copy = xml_copy_element(config);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(written(copy, 0), written(config, 0));
    EXPECT_NE(copy->first_child, config->first_child);
    EXPECT_NE(copy->first_atribute->value, config->first_atribute->value);
    expect_consistent(copy);
    // Releasing the source before writing the copy again would expose any string or child the two
    // still shared.
    xml_liberate_element(config);
    EXPECT_EQ(written(copy, 0),
              "<config\n\tid=\"7\">\n\t<name>\n\tostrel\n\t</name>\n\t<empty\n\t\tflag=\"\"/>\ntail\n"
              "</config>\n");

    // An element without a name copies to an empty element.
    xml_element* nameless = xml_allocate_element();
    xml_append_text(&nameless->value, "v", 1);
    xml_add_named_child(nameless, "child");
    xml_add_named_atribute(nameless, "k", "v");
    // The value, child and attribute just added are all left out of the copy, because the name is
    // missing.
    xml_element* empty = xml_copy_element(nameless);
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->name == nullptr && empty->value == nullptr && empty->first_child == nullptr &&
                empty->first_atribute == nullptr);
    EXPECT_EQ(xml_copy_element(nullptr), nullptr);
    xml_liberate_element(empty);
    xml_liberate_element(nameless);
    xml_liberate_element(copy);
}

// Removal both unlinks and releases: the target is never freed by the test, yet the fixture
// expects a balance of zero. The three positions cover the first child, the last child and one
// with neighbours on both sides.
TEST_F(xml_writer_test, RemoveElement)
{
    struct remove_case {
        int position;
        std::vector<std::string> left;
    };
    const remove_case cases[] = {
        {0, {"b", "c"}},
        {1, {"a", "c"}},
        {2, {"a", "b"}},
    };
    for (const remove_case& c : cases) {
        SCOPED_TRACE(c.position);
        xml_element* parent = xml_add_named_child(nullptr, "p");
        // Each child gets a child of its own, so removal has a whole subtree to release.
        for (const char* name : {"a", "b", "c"})
            xml_add_named_child(xml_add_named_child(parent, name), "inner");
        xml_element* target = parent->first_child;
        for (int i = 0; i < c.position; i++)
            target = target->next;
        EXPECT_EQ(xml_remove_element(target), 0);
        EXPECT_EQ(child_names(parent), c.left);
        expect_consistent(parent);
        xml_liberate_element(parent);
    }
    xml_element* parent = xml_add_named_child(nullptr, "p");
    // Removing the only child has to clear both ends of the parent's list.
    xml_remove_element(xml_add_named_child(parent, "only"));
    EXPECT_EQ(parent->first_child, nullptr);
    EXPECT_EQ(parent->last_child, nullptr);
    EXPECT_EQ(xml_remove_element(nullptr), 0);
    xml_liberate_element(parent);
}

TEST_F(xml_writer_test, InsertAfter)
{
    xml_element* parent = xml_add_named_child(nullptr, "p");
    xml_element* a = xml_add_named_child(parent, "a");
    xml_element* b = xml_add_named_child(parent, "b");
    // Inserting behind the last child must also move last_child. The new element was a free root
    // and belongs to the parent from here on, so releasing the parent is enough.
    EXPECT_EQ(xml_insert_after(b, xml_add_named_child(nullptr, "last")), 0);
    EXPECT_EQ(xml_insert_after(a, xml_add_named_child(nullptr, "middle")), 0);
    EXPECT_EQ(child_names(parent), (std::vector<std::string>{"a", "middle", "b", "last"}));
    expect_consistent(parent);
    // An element already in the tree moves; an element never goes below itself.
    EXPECT_EQ(xml_insert_after(parent->last_child, a), 0);
    EXPECT_EQ(child_names(parent), (std::vector<std::string>{"middle", "b", "last", "a"}));
    expect_consistent(parent);
    // With inner below a, placing a after inner would make a its own descendant. Such a request,
    // like a itself or a null as either argument, returns 0 and leaves the tree unchanged.
    xml_element* inner = xml_add_named_child(a, "inner");
    EXPECT_EQ(xml_insert_after(inner, a), 0);
    EXPECT_EQ(xml_insert_after(a, a), 0);
    EXPECT_EQ(child_names(parent), (std::vector<std::string>{"middle", "b", "last", "a"}));
    EXPECT_EQ(xml_insert_after(nullptr, a), 0);
    EXPECT_EQ(xml_insert_after(a, nullptr), 0);
    xml_liberate_element(parent);
}

TEST_F(xml_writer_test, InsertChainAfter)
{
    xml_element* parent = xml_add_named_child(nullptr, "p");
    xml_add_named_child(parent, "a");
    xml_element* b = xml_add_named_child(parent, "b");
    xml_add_named_child(parent, "c");
    // A free chain of siblings.
    xml_element* x1 = xml_add_named_child(nullptr, "x1");
    // Roots have no sibling links yet, so both directions are joined by hand.
    xml_element* x2 = xml_add_named_child(nullptr, "x2");
    x1->next = x2;
    x2->previous = x1;
    // Inserting in the middle means c has to follow the end of the chain, x2, and every chain
    // member has to take on the new parent.
    EXPECT_EQ(xml_insert_chain_after(b, x1), 0);
    EXPECT_EQ(child_names(parent), (std::vector<std::string>{"a", "b", "x1", "x2", "c"}));
    expect_consistent(parent);
    // The children of another parent, which is left without them rather than pointing into this tree.
    xml_element* other = xml_add_named_child(nullptr, "other");
    xml_add_named_child(other, "y1");
    xml_add_named_child(other, "y2");
    // Passing y1 takes y2 along through its next link, and last_child of the receiving parent ends
    // up at y2.
    EXPECT_EQ(xml_insert_chain_after(parent->last_child, other->first_child), 0);
    EXPECT_EQ(child_names(parent), (std::vector<std::string>{"a", "b", "x1", "x2", "c", "y1", "y2"}));
    expect_consistent(parent);
    EXPECT_EQ(other->first_child, nullptr);
    EXPECT_EQ(other->last_child, nullptr);
    EXPECT_EQ(xml_insert_chain_after(b, nullptr), 0);
    // other has lost its children, so this frees other alone; y1 and y2 go with parent.
    xml_liberate_element(other);
    xml_liberate_element(parent);
}

// A chain this deep would need a stack frame per level in a recursive implementation and could
// exhaust the stack. Copying, dumping, rendering and releasing all have to cope with it.
TEST_F(xml_writer_test, DeepTreesCopyRenderAndRelease)
{
    constexpr int depth = 200000;
    xml_element* root = xml_add_named_child(nullptr, "d");
    xml_element* at = root;
    for (int i = 0; i < depth; i++)
        at = xml_add_named_child(at, "d");
    xml_element* copy = xml_copy_element(root);
    ASSERT_NE(copy, nullptr);
    capture_console();
    xml_dump_element(copy);
    std::string dump = captured_console();
    // The innermost element has no content and takes 5 characters; each of the 200000 around it
    // adds 8, which makes 1600005.
    EXPECT_EQ(dump.size(), std::string("<d/>\n").size() + depth * std::string("<d></d>\n").size());
    capture_console();
    xml_show_html(copy, 0);
    EXPECT_FALSE(captured_console().empty());
    xml_liberate_element(copy);
    xml_liberate_element(root);
}

}  // namespace
