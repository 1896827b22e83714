// The XML document loader on arbitrary bytes, then every writer and rendering of the tree: a deep
// copy must write exactly as its original, and the attribute readers and entity conversions must
// stay within their texts.
#include "foundation/memory.h"
#include "fuzz/fuzz_support.h"
#include "xml/xml.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string written(const xml_element* root, const char* name)
{
    if (xml_write_file(root, name) != 0) fuzz_fail("a loaded document could not be written");
    return fuzz_read_file(name);
}

// Every occurrence is replaced, whichever of them the caller hands in as the first match.
void replace_from_any_match(const char* value)
{
    const char* first = std::strchr(value, 'a');
    if (first == nullptr) return;
    const char* later = std::strchr(first + 1, 'a');
    std::string expected;
    for (const char* c = value; *c != 0; c++)
        expected += *c == 'a' ? std::string("&amp;") : std::string(1, *c);
    std::string buffer(expected.size() + 1, '\0');
    int size = static_cast<int>(buffer.size());
    int needed = xml_replace_text(later != nullptr ? later : first, value, buffer.data(), size, "a", "&amp;");
    if (needed != size || expected != buffer.c_str()) fuzz_fail("replacing from a later match misses an occurrence");
}

void exercise_texts(const xml_element* root, std::FILE* sink)
{
    std::vector<const xml_element*> pending{root};
    while (!pending.empty()) {
        const xml_element* element = pending.back();
        pending.pop_back();
        for (const xml_element* child = element->first_child; child != nullptr; child = child->next)
            pending.push_back(child);
        for (const xml_atribute* atribute = element->first_atribute; atribute != nullptr;
             atribute = atribute->next) {
            liberate(xml_atribute_text(atribute));
            xml_atribute_number(atribute);
            if (atribute->value == nullptr) continue;
            char* text = allocate_string(atribute->value);
            xml_convert_entities(&text, xml_entity_decode);
            xml_convert_entities(&text, xml_entity_encode);
            liberate(xml_decode_quotes(text));
            replace_from_any_match(atribute->value);
            xml_write_quoted(sink, "<q>%s</q>", atribute->value);
        }
        xml_write_encoded(sink, element->value);
        xml_write_value(sink, element->name, element->value);
        xml_write_raw(sink, element->name, element->value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    fuzz_box();
    fuzz_balance balance;
    // The first byte sets the switches: tolerance of unclosed documents and the indentation width.
    xml_set_tolerant(data[0] & 1);
    xml_set_indent((data[0] >> 1) & 3);
    fuzz_write_file("input.xml", data + 1, size - 1);
    xml_element* root = xml_load_document("input.xml");
    if (root != nullptr) {
        std::string original = written(root, "original.xml");
        xml_element* copy = xml_copy_element(root);
        if (copy == nullptr) fuzz_fail("a loaded document could not be copied");
        if (written(copy, "copy.xml") != original) fuzz_fail("a copy writes differently from its original");
        // Moving the document's first child under the copy leaves two sound trees, and linking
        // the copy below itself or its own child is refused.
        xml_add_child(copy, root->first_child);
        xml_add_child(copy, copy);
        if (copy->first_child != nullptr) xml_add_child(copy->first_child, copy);
        if (copy->parent != nullptr) fuzz_fail("an element was linked below itself");
        xml_search_element(copy, "missing");
        xml_liberate_element(copy);
        xml_show_tree(root, 0);
        xml_show_html(root, 0);
        xml_dump_element(root);
        xml_search_element(root, "tls");
        std::FILE* sink = std::fopen("/dev/null", "w");
        exercise_texts(root, sink);
        std::fclose(sink);
        xml_drop_document(root);
        xml_drop_document(xml_load_document("original.xml"));
    }
    xml_set_tolerant(0);
    xml_set_indent(0);
    balance.check();
    fuzz_clear_box();
    return 0;
}
