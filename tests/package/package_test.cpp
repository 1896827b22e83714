// Tests of the package coding (scrambler, hexadecimal), the entry list and the unpacker's paths.
#include "foundation/installation_settings.h"
#include "foundation/memory.h"
#include "platform/platform.h"
#include "service/package.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> scrambled(std::uint32_t key, std::vector<unsigned char> bytes, package_direction direction)
{
    package_scramble(key, bytes.data(), bytes.size(), direction);
    return bytes;
}

TEST(package_scramble, known_displacements)
{
    using bytes = std::vector<unsigned char>;
    // Key 0: phase 0 throughout, row + 1 with wrap-around.
    EXPECT_EQ(scrambled(0, {0x00, 0xF5, 0x3C}, package_direction::pack), (bytes{0x10, 0x05, 0x4C}));
    // Key 1: phase 1 (column + 1), then bit 0 moves it to phase 2 (row - 1) for the rest of the bits.
    EXPECT_EQ(scrambled(1, {0x00, 0x00, 0x00}, package_direction::pack), (bytes{0x01, 0xF0, 0xF0}));
    // Key 0xFFFF from phase 7: every byte advances the phase; 7 wraps to 0.
    EXPECT_EQ(scrambled(0xFFFF, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, package_direction::pack),
              (bytes{0xF1, 0x10, 0x01, 0xF0, 0x0F, 0x11, 0xFF, 0x1F, 0xF1}));
}

TEST(package_scramble, unpacking_reverses_packing)
{
    std::vector<unsigned char> all(2048);
    for (std::size_t i = 0; i < all.size(); i++) all[i] = static_cast<unsigned char>(i * 7 + i / 256);
    for (std::uint32_t key : {0u, 1u, 0x8000u, 0xA5A5u, 0xFFFFFFFFu, 1765766400u}) {
        auto packed = scrambled(key, all, package_direction::pack);
        EXPECT_NE(packed, all) << key;
        EXPECT_EQ(scrambled(key, packed, package_direction::unpack), all) << key;
    }
}

TEST(package_hex, decoding_rules)
{
    const struct {
        const char* text;
        std::size_t result;
        const char* bytes;
    } cases[] = {
        {"0aFf", 2, "\x0a\xff"}, {"414", 1, "A"},  {"41 42", 1, "A"}, {"4142 ", 2, "AB"},
        {" 41", 0, ""},          {"4G", 0, ""},    {"", 0, ""},        {"x1", 0, ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        std::size_t made = package_hex_decode(text.data(), text.size());
        EXPECT_EQ(made, c.result) << c.text;
        EXPECT_EQ(text.substr(0, made), std::string(c.bytes)) << c.text;
    }
    char with_zero[] = {'4', '1', '4', 0, '4', '2'};
    EXPECT_EQ(package_hex_decode(with_zero, sizeof with_zero), 1u);
}

TEST(package_list, entries_modes_and_lines)
{
    scratch_directory scratch;
    write_file("file", "12345");
    std::uint64_t open_blocks = allocations - liberations;
    package_list* list = package_list_new();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->key, static_cast<std::uint32_t>(list->time));
    package_entry* file = package_list_add(list, "file");
    package_entry* missing = package_list_add(list, "missing");
    EXPECT_EQ(package_list_add(list, nullptr), nullptr);
    EXPECT_EQ(list->count, 2);
    EXPECT_EQ(file->size, 5);
    EXPECT_TRUE(file->mode & package_file_bit);
    EXPECT_EQ(missing->mode, 0);
    EXPECT_EQ(file->next, missing);
    EXPECT_EQ(missing->previous, file);

    const struct {
        int mode;
        const char* text;
    } modes[] = {{040755, "drwx-r-x-r-x"}, {0100644, "-rw--r---r--"}, {0100777, "-rwx-rwx-rwx"}, {0, "------------"}};
    for (const auto& m : modes) {
        missing->mode = m.mode;
        package_mode_text(missing);
        EXPECT_STREQ(missing->mode_text, m.text);
    }
    missing->mode = 040755;
    missing->size = 4096;
    package_mode_text(missing);
    capture_console();
    package_print_entry(file);
    package_print_entry(missing);
    missing->mode = 010644;  // a named pipe: neither directory nor file
    package_print_entry(missing);
    EXPECT_EQ(captured_console(), "file:             5 -rw--r---r-- file\ndirectory:     4096 drwx-r-x-r-x missing\n");
    list = package_list_free(list);
    EXPECT_EQ(allocations - liberations, open_blocks);
}

TEST(package_paths, unsafe_paths)
{
    const struct {
        const char* path;
        bool safe;
    } cases[] = {
        {"bin/ostrel.exe", true}, {"bin/", true},       {"./a/./b", true},     {"a..b/..c", true},
        {"..", false},            {"../x", false},      {"a/../../x", false},  {"a/..", false},
        {"/etc/passwd", false},   {"\\windows", false}, {"C:x", false},        {"c:\\x", false},
        {"a\\..\\..\\x", false},  {nullptr, false},
    };
    for (const auto& c : cases) EXPECT_EQ(package_path_is_safe(c.path), c.safe) << (c.path ? c.path : "null");
}

TEST(package_file, name_from_the_settings)
{
    installation_settings = installation_settings_record{};
    installation_settings.engine = "mysql";
    char name[package_file_name_area];
    package_file_name(name, sizeof name);
    EXPECT_STREQ(name, "vorn64mysql-win11.json");
    char small[10];
    package_file_name(small, sizeof small);
    EXPECT_STREQ(small, "vorn64mys");
    installation_settings = installation_settings_record{};
}

TEST(package_unpack, records_the_installation_path_and_balances_memory)
{
    scratch_directory scratch;
    installation_settings = installation_settings_record{};
    installation_settings.engine = "odbc";
    std::string content = "{\"n\":\"wvorn64\",\"i\":1,\"t\":9,\"e\":\"X25519\",\"d\":[{\"n\":\"a\",\"o\":33188,\"t\":1,\"s\":1,"
                          "\"d\":[\"00\"]}]}";
    write_file("vorn64odbc-win11.json", content);
    // The path as the platform names it, without its drive.
    std::string installed = scratch.path.substr(scratch.path[1] == ':' ? 2 : 0) + platform_path_separator + "wvorn64";
    std::uint64_t open_blocks = allocations - liberations;
    capture_console();
    EXPECT_EQ(package_unpack(), 0);
    captured_console();
    EXPECT_EQ(allocations - liberations, open_blocks);
    EXPECT_EQ(std::string(installation_settings.install_path), installed);
    EXPECT_EQ(read_file("wvorn64/a").size(), 1u);

    write_file("vorn64odbc-win11.json", content.substr(0, content.size() - 3));
    capture_console();
    EXPECT_EQ(package_unpack(), -1);
    captured_console();
    EXPECT_EQ(allocations - liberations, open_blocks);
    EXPECT_EQ(std::string(installation_settings.install_path), installed);
    installation_settings = installation_settings_record{};
}

// Wherever the package directory leads, the unpacker ends in the directory it started in.
TEST(package_unpack, returns_to_where_it_started)
{
    scratch_directory scratch;
    installation_settings = installation_settings_record{};
    installation_settings.engine = "odbc";
    std::filesystem::create_directories("elsewhere/deep/down");
    std::vector<const char*> names = {"x/y", "."};
    // Windows lets only privileged users make links (Wine none at all): there the link case is left out.
    std::error_code no_link;
    std::filesystem::create_directory_symlink("elsewhere/deep/down", "linked", no_link);
    if (!no_link) names.push_back("linked");
    for (const char* name : names) {
        SCOPED_TRACE(name);
        std::filesystem::create_directories("x/y");
        write_file("vorn64odbc-win11.json", std::string("{\"n\":\"") + name +
                                                "\",\"i\":1,\"t\":9,\"e\":\"X25519\",\"d\":[{\"n\":\"a\",\"o\":33188,"
                                                "\"t\":1,\"s\":1,\"d\":[\"00\"]}]}");
        capture_console();
        package_unpack();
        captured_console();
        EXPECT_EQ(std::filesystem::current_path(), scratch.path);
    }
    installation_settings = installation_settings_record{};
}

}  // namespace
