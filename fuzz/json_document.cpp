// The JSON document reader on arbitrary bytes, then the tree writer: a document written and read
// again must write the same text (nothing may change meaning on the way), and json_load_text must
// leave no body file behind.
#include "fuzz/fuzz_support.h"
#include "json/json.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

std::string saved(const json_node* document, const char* name)
{
    if (json_save_document(document, name) != 0) fuzz_fail("a document read could not be written");
    return fuzz_read_file(name);
}

// The text written for the document in a file; empty when the file does not read as a document.
std::string read_and_write(const char* input, const char* output)
{
    json_node* document = json_load_document(input);
    if (document == nullptr) return std::string();
    json_find_value(document, "auth");
    json_print_node(document->first_child);
    std::string text = saved(document, output);
    json_free(document);
    return text;
}

// A written document reads back to the same document. Stored bytes that are no UTF-8 sequence (raw
// in the input, or made by an escaped surrogate half) are written as U+FFFD, so an input holding
// bytes from 0x80 on settles after its first round.
void round_trip(const std::uint8_t* data, std::size_t size)
{
    fuzz_write_file("input.json", data, size);
    std::string first = read_and_write("input.json", "first.json");
    if (first.empty()) return;
    std::string second = read_and_write("first.json", "second.json");
    if (second.empty()) fuzz_fail("a written document does not read back");
    bool plain = std::find_if(data, data + size, [](std::uint8_t byte) { return byte >= 0x80; }) == data + size;
    if (!plain) {
        first = second;
        second = read_and_write("second.json", "third.json");
    }
    if (first != second) fuzz_fail("a written document reads back as another one");
}

void load_text(const std::uint8_t* data, std::size_t size)
{
    if (std::memchr(data, 0, size) != nullptr) return;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::filesystem::create_directory("rest");
    json_node* document = json_load_text(text.c_str());
    json_free(document);
    if (!std::filesystem::is_empty("rest")) fuzz_fail("json_load_text left its body file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_box();
    fuzz_balance balance;
    round_trip(data, size);
    load_text(data, size);
    balance.check();
    fuzz_clear_box();
    return 0;
}
