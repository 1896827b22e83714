// Tests of the package coding (scrambler, hexadecimal), the entry list and the unpacker's paths.
#include "foundation/installation_settings.h"
#include "foundation/memory.h"
#include "platform/platform.h"
#include "service/package.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Takes the bytes by value because package_scramble works in place: the caller's vector stays as
// it was and can be compared with the result.
std::vector<unsigned char> scrambled(std::uint32_t key, std::vector<unsigned char> bytes, package_direction direction)
{
    package_scramble(key, bytes.data(), bytes.size(), direction);
    return bytes;
}

// A byte is read as row (high digit) and column (low digit), and each wraps on its own: under key
// 0, F5 becomes 05 with its column untouched. The nine zero bytes under key 0xFFFF spell out the
// displacement of each phase in turn: F1 for phase 7, then 10, 01, F0, 0F, 11, FF and 1F for
// phases 0 to 6, then F1 again.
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
    // Eight blocks of 256 bytes. Since 7 is odd, i * 7 runs through every byte value once within a
    // block, and i / 256 shifts each block by one more, so the blocks differ.
    std::vector<unsigned char> all(2048);
    for (std::size_t i = 0; i < all.size(); i++) all[i] = static_cast<unsigned char>(i * 7 + i / 256);
    for (std::uint32_t key : {0u, 1u, 0x8000u, 0xA5A5u, 0xFFFFFFFFu, 1765766400u}) {
        auto packed = scrambled(key, all, package_direction::pack);
        // A scrambler that changed nothing would pass the round trip below, so packing must first
        // be seen to alter the bytes.
        EXPECT_NE(packed, all) << key;
        EXPECT_EQ(scrambled(key, packed, package_direction::unpack), all) << key;
    }
}

TEST(package_hex, decoding_rules)
{
    // The result is the number of bytes made. A last digit without a partner is dropped ("414"
    // gives 1), and a blank where a pair would begin ends the text and keeps what came before ("41
    // 42" gives 1). A wrong character inside a pair gives 0.
    const struct {
        const char* text;
        std::size_t result;
        const char* bytes;
    } cases[] = {
        {"0aFf", 2, "\x0a\xff"}, {"414", 1, "A"},  {"41 42", 1, "A"}, {"4142 ", 2, "AB"},
        {" 41", 0, ""},          {"4G", 0, ""},    {"", 0, ""},        {"x1", 0, ""},
    };
    for (const auto& c : cases) {
        // The decoder writes its bytes over the digits it reads, so it needs a writable copy. The
        // first `made` characters of that copy are then the decoded bytes.
        std::string text = c.text;
        std::size_t made = package_hex_decode(text.data(), text.size());
        EXPECT_EQ(made, c.result) << c.text;
        EXPECT_EQ(text.substr(0, made), std::string(c.bytes)) << c.text;
    }
    // The length passed is 6, so it is the zero byte that ends the text here. It leaves the second
    // '4' without a partner, which is dropped as in "414", and the "42" behind the zero is not
    // decoded.
    char with_zero[] = {'4', '1', '4', 0, '4', '2'};
    EXPECT_EQ(package_hex_decode(with_zero, sizeof with_zero), 1u);
}

// Long texts take the wide path of the decoder: every byte value in both cases of digits, and one
// odd character (the neighbours of the digit ranges, a blank) placed at the start, the end and the
// edges of the 32- and 64-digit steps, where a wide step must not decode it or the pairs after it.
TEST(package_hex, long_texts_and_odd_characters_anywhere)
{
    // Three rounds of 256 values make 768 bytes, or 1536 digits, enough for many wide steps in a
    // row.
    std::string bytes;
    for (int round = 0; round < 3; round++)
        for (int value = 0; value < 256; value++) bytes += static_cast<char>(value);
    for (const char* form : {"%02X", "%02x"}) {
        std::string text;
        char pair[3];
        for (char byte : bytes) {
            // The cast keeps bytes from 0x80 up positive. Where char is signed they would
            // otherwise be widened to a negative int and print as FFFFFF80 and the like, cut to
            // "FF" by the three-character buffer.
            std::snprintf(pair, sizeof pair, form, static_cast<unsigned char>(byte));
            text += pair;
        }
        // The lengths leave different remainders after the wide steps: 34 is 32 + 2, 96 is 64 +
        // 32, 130 is 128 + 2 and 190 is 128 + 32 + 30. With 63 the last digit has no partner, so
        // 31 bytes are expected.
        for (std::size_t length :
             {text.size(), std::size_t{34}, std::size_t{63}, std::size_t{96}, std::size_t{130}, std::size_t{190}}) {
            std::string part = text.substr(0, length);
            EXPECT_EQ(package_hex_decode(part.data(), part.size()), length / 2) << form << " " << length;
            EXPECT_EQ(part.substr(0, length / 2), bytes.substr(0, length / 2)) << form << " " << length;
        }
        // '\xc1' is 'A' with its top bit set, which a comparison that ignores or misreads that bit
        // would take for a digit.
        for (char odd : {'/', ':', '@', 'G', '`', 'g', '\xc1', ' '}) {
            for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}, std::size_t{64},
                                   std::size_t{96}, std::size_t{127}, std::size_t{128}, text.size() - 1}) {
                std::string spoiled = text;
                spoiled[at] = odd;
                // Only a blank in the first place of a pair ends the text and keeps the earlier
                // bytes: at 32 it gives 16. A blank at 31 splits a pair and gives 0, as the other
                // odd characters do at any position, even when hundreds of good pairs come before
                // them.
                std::size_t expected = odd == ' ' && at % 2 == 0 ? at / 2 : 0;
                std::size_t made = package_hex_decode(spoiled.data(), spoiled.size());
                EXPECT_EQ(made, expected) << form << " '" << odd << "' at " << at;
                EXPECT_EQ(spoiled.substr(0, made), bytes.substr(0, made)) << form << " '" << odd << "' at " << at;
            }
        }
    }
}

TEST(package_list, entries_modes_and_lines)
{
    scratch_directory scratch;
    write_file("file", "12345");
    // Blocks open before the list exists. The same difference after package_list_free shows that
    // the list and its entries were given back.
    std::uint64_t open_blocks = allocations - liberations;
    package_list* list = package_list_new();
    ASSERT_NE(list, nullptr);
    // The key starts as the low 32 bits of the list's time.
    EXPECT_EQ(list->key, static_cast<std::uint32_t>(list->time));
    package_entry* file = package_list_add(list, "file");
    // A file that does not exist still gets an entry, with mode 0. Only a null path is turned
    // away, and it leaves the count at 2.
    package_entry* missing = package_list_add(list, "missing");
    EXPECT_EQ(package_list_add(list, nullptr), nullptr);
    EXPECT_EQ(list->count, 2);
    EXPECT_EQ(file->size, 5);
    EXPECT_TRUE(file->mode & package_file_bit);
    EXPECT_EQ(missing->mode, 0);
    EXPECT_EQ(file->next, missing);
    EXPECT_EQ(missing->previous, file);

    // The modes are octal, as in a Unix stat. The text is twelve characters: 'd' or '-' for the
    // type, then the three rwx groups with a '-' between them, so 0644 reads "rw-", "r--", "r--"
    // and gives "-rw--r---r--".
    const struct {
        int mode;
        const char* text;
    } modes[] = {{040755, "drwx-r-x-r-x"}, {0100644, "-rw--r---r--"}, {0100777, "-rwx-rwx-rwx"}, {0, "------------"}};
    for (const auto& m : modes) {
        missing->mode = m.mode;
        package_mode_text(missing);
        EXPECT_STREQ(missing->mode_text, m.text);
    }
    // The loop left mode 0 and its row of dashes in this entry, so both mode and text are set
    // again before it is printed.
    missing->mode = 040755;
    missing->size = 4096;
    package_mode_text(missing);
    capture_console();
    package_print_entry(file);
    package_print_entry(missing);
    missing->mode = 010644;  // a named pipe: neither directory nor file
    package_print_entry(missing);
    // Two lines for three print calls: the pipe prints nothing. Sizes are right-aligned behind the
    // label.
    EXPECT_EQ(captured_console(), "file:             5 -rw--r---r-- file\ndirectory:     4096 drwx-r-x-r-x missing\n");
    list = package_list_free(list);
    EXPECT_EQ(allocations - liberations, open_blocks);
}

// A ".." component is refused even where the path would not leave its root, as in "a/..", while
// names that merely contain two dots, such as "a..b" or "..c", pass. A backslash separates
// components just like a slash, and a leading separator or a drive letter is refused on every
// platform.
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
    // The settings are global and shared by the tests, so they are reset here and again at the end
    // to keep the engine from reaching another test.
    installation_settings = installation_settings_record{};
    installation_settings.engine = "mysql";
    char name[package_file_name_area];
    package_file_name(name, sizeof name);
    EXPECT_STREQ(name, "vorn64mysql-win11.json");
    // Ten characters hold nine of the name and the terminating zero, so a name that is too long is
    // cut, not refused.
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
    // The outer "n" names the installation directory and "i" the number of entries. In an entry,
    // "o" is the mode in decimal (33188 is octal 0100644, a regular file), "s" the size and "d"
    // the content in hexadecimal.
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

    // A count as large as the package cares to write stays at the largest count the list holds.
    std::string huge = content;
    // The number is above 18446744073709551615, the largest 64-bit value, so reading it without a
    // limit would overflow. One entry is still all the package holds, and it unpacks with result
    // 0.
    huge.replace(huge.find("\"i\":1"), 5, "\"i\":22222222222222222222");
    write_file("vorn64odbc-win11.json", huge);
    capture_console();
    EXPECT_EQ(package_unpack(), 0);
    captured_console();
    EXPECT_EQ(allocations - liberations, open_blocks);

    // Dropping the last three characters, "}]}", leaves the entry's content complete but its
    // object, the list and the package unclosed. This must fail, give back its memory and leave
    // the recorded path in place.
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
    // Going back with a single ".." fails for two of the names: from "x/y" it ends in "x", and
    // from behind the link it ends in "elsewhere/deep", the parent of the link's target.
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
        // The result is left unchecked on purpose of the loop: accepted or refused, the package
        // must not change the current directory.
        package_unpack();
        captured_console();
        EXPECT_EQ(std::filesystem::current_path(), scratch.path);
    }
    installation_settings = installation_settings_record{};
}

// A package as the packer writes it: entries (path, content; a path ending in "/" is a directory)
// with their content scrambled under the running key.
std::string package_of(const std::vector<std::pair<std::string, std::string>>& entries)
{
    // The running key starts at the value written as "t", as a new list's key starts at its time.
    std::uint32_t key = 9;
    std::string text = "{\"n\":\"wvorn64\",\"i\":" + std::to_string(entries.size()) + ",\"t\":9,\"e\":\"X25519\",\"d\":[";
    for (std::size_t index = 0; index < entries.size(); index++) {
        const auto& [path, content] = entries[index];
        bool directory = !path.empty() && path.back() == '/';
        std::size_t size = directory ? 4096 : content.size();
        // The key moves on before the entry's own content is scrambled, and directories and empty
        // files move it too. For "new readme" (10 bytes), "bin/" (4096) and "program" (7) it goes
        // from 9 to 20, 4117 and 4125. Changing this order or skipping an entry would make the
        // later contents unreadable.
        key += 1 + static_cast<std::uint32_t>(size);
        text += index ? ",{" : "{";
        // Mode 16877 is octal 040755, a directory, and 33188 is octal 0100644. The path goes in
        // without JSON escaping, so test paths must not contain quotes or backslashes.
        text += "\"n\":\"" + path + "\",\"o\":" + (directory ? "16877" : "33188") + ",\"t\":1,\"s\":" +
                std::to_string(size) + ",\"d\":[";
        // Directories and empty files keep an empty list, "d":[], rather than an empty string.
        if (!directory && !content.empty()) {
            std::vector<unsigned char> bytes(content.begin(), content.end());
            // Scrambling works on the raw bytes and the hexadecimal digits are made from its
            // result, so the unpacker has to decode first and unscramble second.
            package_scramble(key, bytes.data(), bytes.size(), package_direction::pack);
            text += "\"";
            for (unsigned char byte : bytes) {
                static const char digits[] = "0123456789ABCDEF";
                text += digits[byte >> 4];
                text += digits[byte & 15];
            }
            text += "\"";
        }
        text += "]}";
    }
    return text + "]}";
}

// Every entry below a directory, links shown as links: path -> content, "<dir>" or "-> target".
std::map<std::string, std::string> tree_of(const std::string& root)
{
    std::map<std::string, std::string> tree;
    // By default the iterator does not descend into directory links, so what lies behind a link is
    // not listed as part of the tree.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        std::string path = std::filesystem::relative(entry.path(), root).generic_string();
        // The link test has to come first: is_directory follows links and would report a link to a
        // directory as a plain directory.
        if (entry.is_symlink())
            tree[path] = "-> " + std::filesystem::read_symlink(entry.path()).generic_string();
        else if (entry.is_directory())
            tree[path] = "<dir>";
        else
            tree[path] = read_file(entry.path().string());
    }
    return tree;
}

// Starts each test with an existing installation in start/wvorn64: a readme that packages replace
// and a local.cfg that they do not name. The start directory sits one level below the scratch
// directory, so that victim.txt and anything written outside the start directory can be watched as
// well.
class package_staging_test : public testing::Test {
  protected:
    scratch_directory scratch;
    std::string start;
    void SetUp() override
    {
        installation_settings = installation_settings_record{};
        installation_settings.engine = "odbc";
        start = scratch.path + "/start";
        std::filesystem::create_directories(start + "/wvorn64/bin");
        write_file(scratch.path + "/victim.txt", "victim");
        write_file(start + "/wvorn64/readme.txt", "old readme");
        write_file(start + "/wvorn64/local.cfg", "kept");
        // The unpacker looks for its package and its installation directory relative to the
        // current directory.
        std::filesystem::current_path(start);
    }
    void TearDown() override
    {
        // Steps out of the start directory before the scratch member is destroyed, as Windows does
        // not remove a directory that is a process's current one.
        std::filesystem::current_path(scratch.path);
        installation_settings = installation_settings_record{};
    }
    // Runs one package under the file name that the "odbc" engine gives, and keeps the output in
    // `console` for failure messages and comparisons.
    int unpack(const std::string& package)
    {
        write_file(start + "/vorn64odbc-win11.json", package);
        capture_console();
        int result = package_unpack();
        console = captured_console();
        // The package file goes away again so that later listings show just what the unpacker
        // itself left behind.
        std::filesystem::remove(start + "/vorn64odbc-win11.json");
        return result;
    }
    std::string console;
};

// A link left in the installation directory is replaced by the package's file, never written through.
TEST_F(package_staging_test, links_in_the_installation_directory_are_replaced_not_followed)
{
    std::filesystem::remove(start + "/wvorn64/readme.txt");
    std::error_code no_link;
    // The target is resolved from the link's own directory: two levels up from start/wvorn64 is
    // the scratch directory with victim.txt.
    std::filesystem::create_symlink("../../victim.txt", start + "/wvorn64/readme.txt", no_link);
    // Windows lets only privileged users make links (Wine none at all).
    if (no_link) GTEST_SKIP() << "no links can be made here";
    EXPECT_EQ(unpack(package_of({{"readme.txt", "new readme"}, {"bin/", ""}, {"bin/tool", "program"}})), 0) << console;
    EXPECT_EQ(read_file(scratch.path + "/victim.txt"), "victim");
    EXPECT_FALSE(std::filesystem::is_symlink(start + "/wvorn64/readme.txt"));
    EXPECT_EQ(read_file(start + "/wvorn64/readme.txt"), "new readme");
    EXPECT_EQ(read_file(start + "/wvorn64/bin/tool"), "program");
    EXPECT_EQ(read_file(start + "/wvorn64/local.cfg"), "kept") << "files the package does not name stay";
    // A set, because directory iteration has no defined order. A leftover staging directory would
    // show up here as a second name.
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(start)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"wvorn64"})) << "no staging directory is left";
}

// With no installation directory yet, the staged tree becomes it: same files, same listing, and the
// directory has the permissions a new directory gets, not the staging area's owner-only ones.
TEST_F(package_staging_test, a_first_installation_is_put_in_place_as_a_whole_tree)
{
    std::string package = package_of({{"readme.txt", "new readme"}, {"bin/", ""}, {"bin/tool", "program"}});
    std::filesystem::remove_all(start + "/wvorn64");
    // The first run finds an empty installation directory and the second finds none at all. Both
    // must succeed and print the same listing.
    std::filesystem::create_directory(start + "/wvorn64");
    ASSERT_EQ(unpack(package), 0) << console;
    std::string over_empty_directory = console;

    std::filesystem::remove_all(start + "/wvorn64");
    // An ordinary new directory made by the same process shows which permissions apply here, so
    // the test does not depend on the umask it runs under.
    std::filesystem::create_directory(start + "/probe");
    ASSERT_EQ(unpack(package), 0) << console;
    EXPECT_EQ(console, over_empty_directory);
    EXPECT_EQ(tree_of(start + "/wvorn64"),
              (std::map<std::string, std::string>{
                  {"readme.txt", "new readme"}, {"bin", "<dir>"}, {"bin/tool", "program"}}));
    EXPECT_EQ(std::filesystem::status(start + "/wvorn64").permissions(),
              std::filesystem::status(start + "/probe").permissions());
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(start)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"probe", "wvorn64"})) << "no staging directory is left";
}

// A package that cannot be put in place whole changes nothing: the tree stays as it was, link and all.
TEST_F(package_staging_test, refused_packages_leave_the_tree_as_it_was)
{
    std::filesystem::create_directories(scratch.path + "/outside");
    // The fixture's real "bin" has to go first, since a link cannot be made over an existing name.
    std::filesystem::remove_all(start + "/wvorn64/bin");
    std::error_code no_link;
    std::filesystem::create_directory_symlink("../../outside", start + "/wvorn64/bin", no_link);
    if (no_link) GTEST_SKIP() << "no links can be made here";
    std::string whole = package_of({{"readme.txt", "new readme"}, {"bin/", ""}, {"bin/tool", "program"}});
    std::string bad_digit = package_of({{"readme.txt", "new"}, {"x", "y"}});
    // The searched text is six characters long, so + 6 lands on the first digit of the last
    // entry's content. The readme entry before it stays good, so the error turns up only after a
    // valid file.
    bad_digit[bad_digit.rfind("\"d\":[\"") + 6] = 'Z';
    // Apart from the link case, where "bin/" meets a link in place of a directory, the packages
    // are wrong in themselves. Each begins with a valid readme.txt, so an unpacker that wrote
    // straight into the tree would already have changed it when it met the error.
    const struct {
        const char* name;
        std::string package;
    } cases[] = {
        {"directory that is a link", whole},
        {"cut short", whole.substr(0, whole.size() / 2)},
        {"bad hexadecimal digit", bad_digit},
        {"unsafe path", package_of({{"readme.txt", "new"}, {"../escape.txt", "out"}})},
        {"file before its directory", package_of({{"readme.txt", "new"}, {"lib/a", "a"}, {"lib/", ""}})},
        {"trailing garbage", whole + "{"},
    };
    // Taken once from the scratch directory, not from the start directory, so that a file escaping
    // upwards or written through the link into "outside" would be noticed. All cases share this
    // tree, and each must leave it intact for the next.
    std::map<std::string, std::string> before = tree_of(scratch.path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(unpack(c.package), 0) << console;
        EXPECT_EQ(tree_of(scratch.path), before);
    }
}

}  // namespace
