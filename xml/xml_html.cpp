// Renderings of element trees on standard output: the HTML form for a web page and the compact
// one-line dump of an element with its subtree.
#include "xml/xml.h"

#include <cstdio>
#include <vector>

namespace {

// Names and values come from documents; their "<" and ">" must not become markup of the page.
void xml_html_text(const char* text)
{
    for (const char* c = text != nullptr ? text : ""; *c != 0; c++) {
        if (*c == '<')
            std::fputs("&lt;", stdout);
        else if (*c == '>')
            std::fputs("&gt;", stdout);
        else
            std::putchar(*c);
    }
}

void xml_html_start(const xml_element* element)
{
    std::fputs("&lt;<span class=xmltag>", stdout);
    xml_html_text(element->name);
    std::fputs("</span>", stdout);
    for (const xml_atribute* atribute = element->first_atribute; atribute != nullptr;
         atribute = atribute->next) {
        std::fputs("<br><span class=xmlatbn>", stdout);
        xml_html_text(atribute->name);
        std::printf("</span>=<span class=xmlatbv>%c", '"');
        for (const char* c = atribute->value != nullptr ? atribute->value : ""; *c != 0; c++) {
            char piece[2] = {*c, 0};
            if (*c != '"') xml_html_text(piece);
        }
        std::printf("%c</span>", '"');
    }
}

void xml_html_end(const xml_element* element)
{
    if (element->value != nullptr) {
        std::fputs("<span class=xmlvalue>", stdout);
        xml_html_text(element->value);
        std::fputs("</span><br>", stdout);
    }
    std::fputs("&lt;/<span class=xmltag>", stdout);
    xml_html_text(element->name);
    std::fputs("</span>&gt;<br>", stdout);
}

void xml_dump_start(const xml_element* element)
{
    std::printf("<%s", element->name != nullptr ? element->name : "");
    for (const xml_atribute* atribute = element->first_atribute; atribute != nullptr;
         atribute = atribute->next)
        std::printf(" %s='%s'", atribute->name != nullptr ? atribute->name : "",
                    atribute->value != nullptr ? atribute->value : "");
}

void xml_dump_end(const xml_element* element)
{
    if (element->value != nullptr) std::fputs(element->value, stdout);
    std::printf("</%s>\n", element->name != nullptr ? element->name : "");
}

struct xml_rendering {
    void (*start)(const xml_element*);
    void (*end)(const xml_element*);
    const char* empty_end;  // after an element with neither children nor value
    const char* open_end;   // after the start of any other element
};

// Renders the element, its subtree and, when follow_siblings is set, its following siblings;
// a work list instead of recursion keeps deep trees off the stack.
void xml_render(const xml_rendering& rendering, const xml_element* first, bool follow_siblings)
{
    struct step {
        const xml_element* element;
        bool closing;
    };
    std::vector<step> pending;
    if (first != nullptr) pending.push_back({first, false});
    while (!pending.empty()) {
        step now = pending.back();
        pending.pop_back();
        const xml_element* element = now.element;
        if (now.closing) {
            rendering.end(element);
        } else {
            rendering.start(element);
            if (element->first_child != nullptr || element->value != nullptr) {
                std::fputs(rendering.open_end, stdout);
                pending.push_back({element, true});
                if (element->first_child != nullptr) pending.push_back({element->first_child, false});
                continue;
            }
            std::fputs(rendering.empty_end, stdout);
        }
        if (element->next != nullptr && (follow_siblings || element != first))
            pending.push_back({element->next, false});
    }
}

}  // namespace

int xml_show_html(const xml_element* element, int level)
{
    // The level only mirrors the XML writer; the rendering has no indentation.
    (void)level;
    xml_render({xml_html_start, xml_html_end, "/&gt;<br>", "&gt;<br>"}, element, true);
    return 0;
}

int xml_dump_element(const xml_element* element)
{
    xml_render({xml_dump_start, xml_dump_end, "/>\n", ">"}, element, false);
    return 0;
}
