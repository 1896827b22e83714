// The indented XML writer (to a file or to standard output), its indentation setting, and the
// writers of single lines holding one tag, a value and the end tag.
#include "foundation/memory.h"
#include "platform/platform.h"
#include "xml/xml.h"

#include <cstring>
#include <vector>

namespace {

// 0: a tab per level (two on standard output) and one attribute per line; above 0: that many
// spaces per level and all attributes on the element's line.
int xml_indent_width = 0;

std::FILE* xml_target(std::FILE* file)
{
    return file != nullptr ? file : stdout;
}

const char* xml_or_empty(const char* text)
{
    return text != nullptr ? text : "";
}

void xml_indent_times(std::FILE* file, long long count)
{
    for (long long i = 0; i < count; i++)
        xml_indent(file);
}

void xml_write_start(std::FILE* file, const xml_element* element, long long level)
{
    std::FILE* out = xml_target(file);
    xml_indent_times(file, level);
    std::fprintf(out, "<%s", xml_or_empty(element->name));
    for (const xml_atribute* atribute = element->first_atribute; atribute != nullptr;
         atribute = atribute->next) {
        if (xml_indent_width == 0) {
            std::fputc('\n', out);
            xml_indent_times(file, level + 1);
        } else {
            std::fputc(' ', out);
        }
        std::fprintf(out, "%s=%c", xml_or_empty(atribute->name), '"');
        // Double quotes inside a value are dropped, so the value cannot end its own quotes.
        for (const char* c = xml_or_empty(atribute->value); *c != 0; c++)
            if (*c != '"') std::fputc(*c, out);
        std::fputc('"', out);
    }
}

void xml_write_end(std::FILE* file, const xml_element* element, long long level)
{
    std::FILE* out = xml_target(file);
    if (element->value != nullptr) {
        xml_indent_times(file, level);
        std::fprintf(out, "%s\n", element->value);
    }
    xml_indent_times(file, level);
    std::fprintf(out, "</%s>\n", xml_or_empty(element->name));
}

// file null means standard output, with its own indentation unit.
int xml_write_chain(std::FILE* file, const xml_element* first, long long level)
{
    struct step {
        const xml_element* element;
        long long level;
        bool closing;
    };
    // A work list instead of recursion: one closing step per open level, however deep the tree.
    std::vector<step> pending;
    if (first != nullptr) pending.push_back({first, level, false});
    while (!pending.empty()) {
        step now = pending.back();
        pending.pop_back();
        const xml_element* element = now.element;
        if (now.closing) {
            xml_write_end(file, element, now.level);
        } else {
            xml_write_start(file, element, now.level);
            if (element->first_child == nullptr && element->value == nullptr) {
                std::fputs("/>\n", xml_target(file));
            } else {
                std::fputs(">\n", xml_target(file));
                pending.push_back({element, now.level, true});
                if (element->first_child != nullptr)
                    pending.push_back({element->first_child, now.level + 1, false});
                continue;
            }
        }
        if (element->next != nullptr) pending.push_back({element->next, now.level, false});
    }
    return 0;
}

bool xml_has_quote(const char* text)
{
    return std::strchr(text, '"') != nullptr;
}

// The format of xml_write_quoted must take exactly the one text it is given: "%%" and a single
// "%s" (with flags, width or precision in digits) are allowed, nothing else.
bool xml_is_text_format(const char* format)
{
    int texts = 0;
    for (const char* c = format; *c != 0; c++) {
        if (*c != '%') continue;
        c++;
        if (*c == '%') continue;
        while (*c == '-' || *c == '.' || (*c >= '0' && *c <= '9'))
            c++;
        if (*c != 's' || ++texts > 1) return false;
    }
    return true;
}

}  // namespace

int xml_indent(std::FILE* file)
{
    if (xml_indent_width == 0) {
        std::fputs(file != nullptr ? "\t" : "\t\t", xml_target(file));
        return 0;
    }
    for (int i = 0; i < xml_indent_width; i++)
        std::fputc(' ', xml_target(file));
    return 0;
}

int xml_set_indent(int width)
{
    int previous = xml_indent_width;
    xml_indent_width = width;
    return previous;
}

int xml_write_file(const xml_element* element, const char* file_name)
{
    if (file_name == nullptr) return xml_code_cannot_write;
    std::FILE* file = platform_open_file(file_name, "wb");
    if (file == nullptr) return xml_code_cannot_write;
    std::fputs("<?xml version=\"1.0\" encoding=\"UTF8\"?>\n", file);
    xml_write_tree(file, element, 0);
    std::fclose(file);
    return 0;
}

int xml_write_tree(std::FILE* file, const xml_element* element, int level)
{
    return xml_write_chain(file, element, level);
}

int xml_show_tree(const xml_element* element, int level)
{
    return xml_write_chain(nullptr, element, level);
}

int xml_write_value(std::FILE* file, const char* tag, const char* text)
{
    if (file == nullptr || tag == nullptr || text == nullptr) return 0;
    std::fprintf(file, "<%s>%s</%s>\r\n", tag, text, tag);
    return 0;
}

int xml_write_raw(std::FILE* file, const char* tag, const char* text)
{
    if (file == nullptr || tag == nullptr || text == nullptr) return 0;
    std::fprintf(file, "<%s>", tag);
    for (const char* c = text; *c != 0; c++)
        std::fputc(*c, file);
    std::fprintf(file, "</%s>\r\n", tag);
    return 0;
}

int xml_write_number(std::FILE* file, const char* tag, unsigned number)
{
    if (file == nullptr || tag == nullptr) return 0;
    std::fprintf(file, "<%s>%u</%s>\r\n", tag, number, tag);
    return 0;
}

int xml_write_encoded(std::FILE* file, const char* text)
{
    if (file == nullptr || text == nullptr) return 0;
    char* copy = allocate_string(text);
    if (copy == nullptr) return xml_code_no_memory;
    int code = xml_convert_entities(&copy, xml_entity_encode);
    // A text that could not be encoded is not written half-safe.
    if (code == 0) std::fputs(copy, file);
    liberate(copy);
    return code;
}

int xml_write_quoted(std::FILE* file, const char* format, const char* text)
{
    if (file == nullptr || format == nullptr || text == nullptr) return 0;
    if (!xml_is_text_format(format)) return xml_code_missing;
    if (!xml_has_quote(text)) {
        std::fprintf(file, format, text);
        return 0;
    }
    int size = xml_replace_text(nullptr, text, nullptr, 0, "\"", "&quot;");
    auto* quoted = static_cast<char*>(allocate(size, "unknown"));
    if (quoted == nullptr) return xml_code_no_memory;
    xml_replace_text(nullptr, text, quoted, size, "\"", "&quot;");
    std::fprintf(file, format, quoted);
    liberate(quoted);
    return 0;
}
