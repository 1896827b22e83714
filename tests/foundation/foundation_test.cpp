// Tests of traced memory, the diagnostic switches, the activity log, bounded texts and the
// settings file, and the read-ahead thread.
#include "foundation/activity_log.h"
#include "foundation/bounded_text.h"
#include "foundation/diagnostics.h"
#include "foundation/installation_settings.h"
#include "foundation/memory.h"
#include "foundation/read_ahead.h"
#include "foundation/text_readers.h"
#include "foundation/tool_settings.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <cstdint>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <string>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The words lie at odd offsets, such as area + 5 and area + 13 behind a five-byte block, so the
// bytes are copied out; reading them through a cast pointer would be a misaligned access. The
// result is in the machine's own byte order.
std::uint64_t word_at(const unsigned char* at)
{
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// Routes diagnostic texts into a log file of the scratch directory for one test.
struct routed_log {
    explicit routed_log(const char* path = "diagnostics.log")
    {
        log_mode = log_mode_file;
        log_set_file(path);
    }
    // Sets the switch and the file name back to their idle values, not to what they were before,
    // so these objects must not be nested. Declare one after the scratch directory: it is then
    // destroyed first, and the log is let go before the directory is.
    ~routed_log()
    {
        log_mode = 0;
        log_set_file(nullptr);
    }
};

// Layout for a request of 5 bytes, counted from the returned pointer: the size at -8, the zeroed
// area at 0 to 4, a copy of the size at 5, the sequence number at 13 and slack bytes from 21 to
// 36. Nothing is padded, so the trailing words move with the requested size.
TEST(memory, block_layout_and_counters)
{
    // The counters run on for the whole process and other tests move them too, so only differences
    // from these starting values mean anything.
    std::uint64_t made = allocations, freed = liberations;
    auto* area = static_cast<unsigned char*>(allocate(5, "unknown"));
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(word_at(area - 8), 5u);
    for (int i = 0; i < 5; i++) EXPECT_EQ(area[i], 0);
    EXPECT_EQ(word_at(area + 5), 5u);
    EXPECT_EQ(word_at(area + 13), made);  // sequence number: the count before this block
    for (int i = 21; i < 37; i++) EXPECT_EQ(area[i], 0xED) << "slack byte " << i;
    EXPECT_EQ(allocations, made + 1);
    // The null result lets a caller write p = liberate(p) and keep no stale pointer, as the test
    // of strings does.
    EXPECT_EQ(liberate(area), nullptr);
    EXPECT_EQ(liberations, freed + 1);
}

TEST(memory, zero_size_and_null)
{
    std::uint64_t made = allocations, freed = liberations;
    void* empty = allocate(0, "unknown");
    ASSERT_NE(empty, nullptr);
    liberate(empty);
    EXPECT_EQ(liberate(static_cast<void*>(nullptr)), nullptr);
    // One block was made and one released: the empty block counts like any other, while releasing
    // null counts as nothing. The negative request comes after the counts are compared, so the
    // test leaves open whether a refused request is counted.
    EXPECT_EQ(allocations - made, 1u);
    EXPECT_EQ(liberations - freed, 1u);
    EXPECT_EQ(allocate(-1, "unknown"), nullptr);
}

TEST(memory, strings)
{
    EXPECT_EQ(allocate_string(nullptr), nullptr);
    char* empty = allocate_string("");
    ASSERT_NE(empty, nullptr);
    // The recorded size includes the terminating zero, so an empty text occupies a block of 1
    // byte.
    EXPECT_EQ(word_at(reinterpret_cast<unsigned char*>(empty) - 8), 1u);
    EXPECT_STREQ(empty, "");
    char* copy = allocate_string("mariadb");
    EXPECT_STREQ(copy, "mariadb");
    empty = liberate(empty);
    copy = liberate(copy);
    EXPECT_EQ(copy, nullptr);
}

// A damaged block ends the process with a failure status after dispatching its message.
struct corruption_case {
    const char* name;
    std::size_t offset;  // from the user area of an 8-byte block
    // Written as eight whole bytes at the offset, so it replaces exactly one of the bookkeeping
    // words.
    std::uint64_t value;
    const char* message;
};

TEST(memory, damaged_blocks_end_the_process)
{
    // With 8 user bytes the size copy sits at 8 and the sequence number at 16. Writing 9 over the
    // copy yields "8 != 9"; a ruined sequence number is reported although both sizes still agree,
    // hence "8 != 8". The header lies before the area: -8 converted to an unsigned offset wraps,
    // and adding it steps back 8 bytes.
    const corruption_case cases[] = {
        {"size copy", 8, 9, "unknown:memtrace::memory:corruption:8 != 9 ("},
        {"sequence number", 16, ~std::uint64_t(0), "unknown:memtrace:memory:corruption:8 != 8 ("},
        {"header", static_cast<std::size_t>(-8), std::uint64_t(1) << 40, "unknown:memtrace::memory:corruption:"},
    };
    // On Windows the dying child is a new run of this test, with scratch directories of its own: it
    // writes to the logs of the directory the parent named in the environment it inherits.
    scratch_directory scratch;
    // A child that inherited the variable keeps the parent's directory; setting it unconditionally
    // would send the child's log to a place the parent never looks.
    if (std::getenv("OSTREL_TEST_DEATH_LOGS") == nullptr)
        test_set_environment("OSTREL_TEST_DEATH_LOGS", scratch.path.c_str());
    // Held as a string because the pointer from getenv may become invalid once the environment is
    // changed again, as happens at the end of this test.
    const std::string logs = std::getenv("OSTREL_TEST_DEATH_LOGS");
    for (const corruption_case& c : cases) {
        std::string log_path = logs + "/" + c.name + ".log";
        // The block runs in a child process, so the damaged heap and the routed log never touch
        // the parent. If liberate returned instead of ending the process, the expectation would
        // fail. The empty pattern accepts whatever is on standard error; the message itself is
        // checked through the log file afterwards.
        EXPECT_EXIT(
            {
                routed_log routed(log_path.c_str());
                auto* area = static_cast<unsigned char*>(allocate(8, "unknown"));
                std::memcpy(area + c.offset, &c.value, sizeof c.value);
                liberate(area);
            },
            testing::ExitedWithCode(memory_corruption_status), "")
            << c.name;
        EXPECT_NE(read_file(log_path).find(c.message), std::string::npos) << c.name << ": " << read_file(log_path);
    }
    // Left in place, the variable would make a repeated run in the same process write to the
    // directory of the earlier run.
    test_set_environment("OSTREL_TEST_DEATH_LOGS", nullptr);
}

// Tracing is on when ALLOCATION_CHECK holds the number of this very process. It is changed twice
// while the process runs, and each change must take effect on the next block, so the value may not
// be remembered from the first look.
TEST(memory, trace_follows_the_target_process)
{
    scratch_directory scratch;
    routed_log routed;
    test_set_environment("ALLOCATION_CHECK", "1");  // some other process
    liberate(allocate(3, "unknown"));
    EXPECT_FALSE(file_exists("diagnostics.log"));

    test_set_environment("ALLOCATION_CHECK", std::to_string(platform_process_id()).c_str());
    // Taken before the allocation, because a block's sequence number is the count of blocks made
    // before it. With 12 blocks made so far, the line would contain "memtrace:12:liberate:3:".
    std::uint64_t sequence = allocations;
    liberate(allocate(3, "unknown"));
    std::string expected = ":0:unknown:memtrace:" + std::to_string(sequence) + ":liberate:3:\n";
    std::string log = read_file("diagnostics.log");
    EXPECT_NE(log.find(expected), std::string::npos) << log;

    test_set_environment("ALLOCATION_CHECK", "1");
    liberate(allocate(3, "unknown"));
    // The whole file is compared with its earlier content, so even one additional line of any kind
    // would be noticed.
    EXPECT_EQ(read_file("diagnostics.log"), log);
    test_set_environment("ALLOCATION_CHECK", nullptr);
}

// The variable alone does not switch the output on: with "5" and a debug level of 0 the answer is
// still 0.
TEST(diagnostics, rest_debug_switch)
{
    installation_settings = installation_settings_record{};
    test_set_environment("RESTDEBUG", nullptr);
    EXPECT_EQ(check_rest_debug(), 0);
    test_set_environment("RESTDEBUG", "0");
    EXPECT_EQ(check_rest_debug(), 0);
    test_set_environment("RESTDEBUG", "5");
    EXPECT_EQ(check_rest_debug(), 0) << "the level is read once it exists";
    // Only the record changes here, not the environment, and the answer must follow, so the
    // earlier 0 may not stick. The switch answers 1, neither the 5 of the variable nor the 2 of
    // the level, while check_debug returns the level itself.
    installation_settings.debug = 2;
    EXPECT_EQ(check_rest_debug(), 1);
    EXPECT_EQ(check_debug(), 2);
    installation_settings = installation_settings_record{};
    test_set_environment("RESTDEBUG", nullptr);
}

TEST(diagnostics, messages_are_discarded_unless_routed)
{
    scratch_directory scratch;
    // Naming a file is not enough to write to it; the mode decides. It is therefore set by hand
    // further down, since routed_log would switch it on at once.
    log_set_file("diagnostics.log");
    EXPECT_EQ(log_message("quiet"), 0);
    EXPECT_EQ(log_warning("quiet"), 0);
    EXPECT_FALSE(file_exists("diagnostics.log"));
    log_mode = log_mode_file;
    log_failure("heard");
    log_mode = 0;
    EXPECT_NE(read_file("diagnostics.log").find(":0:heard\n"), std::string::npos);
    log_set_file(nullptr);
}

TEST(activity_log, debug_lines)
{
    scratch_directory scratch;
    installation_settings = installation_settings_record{};
    // The name in use as long as no other file has been set.
    EXPECT_STREQ(log_file_name(), "./ozu.log");
    EXPECT_EQ(log_debug("not written"), 0);
    EXPECT_FALSE(file_exists("ozu.log"));

    installation_settings.debug = 1;
    EXPECT_EQ(log_debug("first"), 0);
    EXPECT_EQ(log_debug("second: with colons"), 0);
    std::string log = read_file("ozu.log");
    std::string pid = std::to_string(platform_process_id());
    std::size_t first_end = log.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    std::string first = log.substr(0, first_end);
    // The text before the first colon varies from run to run, so its length is measured on the
    // first line and skipped on the second. This relies on both lines having a prefix of equal
    // length.
    std::size_t colon = first.find(':');
    EXPECT_EQ(first.substr(colon), ":" + pid + ":0:first");
    // The comparison runs to the end of the file, so it also shows that nothing follows the second
    // line. Colons in the message are written as they are, which means a reader of the log must
    // split at the leading fields only.
    EXPECT_EQ(log.substr(first_end + 1 + colon), ":" + pid + ":0:second: with colons\n");

    // Setting a name succeeds even if the file can never be opened; the failure shows when a line
    // is written, as the result of log_debug.
    EXPECT_EQ(log_set_file("missing-directory/ozu.log"), 0);
    EXPECT_EQ(log_debug("lost"), 46);
    log_set_file(nullptr);
    installation_settings = installation_settings_record{};
}

TEST(bounded_text, cuts_instead_of_overflowing)
{
    char area[8];
    // Filling the area first leaves no zero byte in it, so the terminator found later must have
    // been written by text_copy.
    std::memset(area, 'x', sizeof area);
    EXPECT_TRUE(text_copy(area, sizeof area, "1234567"));
    EXPECT_STREQ(area, "1234567");
    // Eight bytes hold seven characters and the terminator. "1234567" just fits; the eighth
    // character is dropped and the result says so, but the text stays terminated.
    EXPECT_FALSE(text_copy(area, sizeof area, "12345678"));
    EXPECT_STREQ(area, "1234567");
    EXPECT_TRUE(text_copy(area, sizeof area, nullptr));
    EXPECT_STREQ(area, "");
    // The full text "abcdef-42" has nine characters; seven are kept, giving "abcdef-".
    EXPECT_FALSE(text_format(area, sizeof area, "%s-%u", "abcdef", 42u));
    EXPECT_STREQ(area, "abcdef-");
    EXPECT_TRUE(text_format(area, sizeof area, "%u", 42u));
    EXPECT_STREQ(area, "42");
}

struct decimal_case {
    const char* text;
    std::int64_t value;
    int consumed;  // characters up to the end of the digits; 0 when there were none
};

TEST(text_readers, decimal_reads_as_the_conventional_reader_and_saturates)
{
    // Leading blanks and a sign count as consumed, but only if digits follow: " 8080/x" gives 5,
    // "- 5" gives 0. Beyond the range the value stays at the limit while the remaining digits are
    // still passed over, so 26 nines consume 26 characters and the caller continues after the
    // number, not inside it.
    const decimal_case cases[] = {
        {"8080", 8080, 4},
        {" 8080/x", 8080, 5},
        {"+81", 81, 3},
        {"-5", -5, 2},
        {"\t42 ", 42, 3},
        {"", 0, 0},
        {"+", 0, 0},
        {"- 5", 0, 0},
        {"abc", 0, 0},
        {"9223372036854775807", INT64_MAX, 19},
        {"9223372036854775808", INT64_MAX, 19},
        {"99999999999999999999999999", INT64_MAX, 26},
        {"-9223372036854775808", INT64_MIN, 20},
        {"-99999999999999999999999999", INT64_MIN, 27},
    };
    for (const decimal_case& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(text_read_decimal(c.text, &end), c.value) << c.text;
        EXPECT_EQ(end - c.text, c.consumed) << c.text;
    }
    EXPECT_EQ(text_read_decimal(nullptr), 0);
}

TEST(text_readers, hex_digits_and_case_insensitive_words)
{
    EXPECT_EQ(text_hex_digit('0'), 0);
    EXPECT_EQ(text_hex_digit('f'), 15);
    EXPECT_EQ(text_hex_digit('F'), 15);
    EXPECT_EQ(text_hex_digit('g'), -1);
    // The terminating zero is no digit, so a loop over hex digits stops at the end of a text
    // without a separate test.
    EXPECT_EQ(text_hex_digit(0), -1);
    EXPECT_TRUE(text_equal_nocase("Content-Length", "content-length"));
    EXPECT_FALSE(text_equal_nocase("Content-Length", "content-lengt"));
    // Null compares as an empty text.
    EXPECT_TRUE(text_equal_nocase(nullptr, ""));
    EXPECT_TRUE(text_starts_nocase("Chunked; x", "CHUNKED"));
    EXPECT_FALSE(text_starts_nocase("Chunk", "chunked"));
}

struct settings_case {
    const char* content;  // null: no file at all
    // 0 when the file was accepted, 1 when it was refused.
    int result;
    const char* domain;
    const char* password;
    const char* problem;  // part of the message naming file and line
};

TEST(tool_settings, file_forms)
{
    // The rows also fix these rules: blanks around key and value are dropped but those inside a
    // value stay, the later of two equal keys wins, the last line needs no newline, and comments
    // and blank lines count in the reported line number. Lines take effect as they are read, so
    // a.example remains set although the second line is refused.
    const settings_case cases[] = {
        // Named on purpose but not there: a mistake, not a wish for the defaults.
        {nullptr, 1, "ostrel.example", "", ": cannot be read"},
        {"# comment\n\n  default_domain =  example.org  \ndatabase_password=secret word\n", 0, "example.org",
         "secret word", nullptr},
        {"default_domain = a.example\ndefault_domain = b.example", 0, "b.example", "", nullptr},
        {"default_domain = a.example\ndatabase_pasword = x\n", 1, "a.example", "", ":2: unknown key \"database_pasword\""},
        {"\n\njust words\n", 1, "ostrel.example", "", ":3: malformed line"},
    };
    for (const settings_case& c : cases) {
        scratch_directory scratch;
        // The settings are global and a load replaces only what the file names, so without this a
        // value from the previous row could pass for the result of this one.
        tool_settings = tool_settings_record{};
        test_set_environment("OSTREL_INSTALL_CONFIG", (scratch.path + "/install.conf").c_str());
        if (c.content != nullptr) write_file("install.conf", c.content);
        std::string problem;
        EXPECT_EQ(tool_settings_load(&problem), c.result) << c.content;
        EXPECT_EQ(tool_settings.default_domain, c.domain);
        EXPECT_EQ(tool_settings.database_password, c.password);
        if (c.problem != nullptr) {
            EXPECT_NE(problem.find(scratch.path + "/install.conf" + c.problem), std::string::npos) << problem;
        }
    }
#ifndef _WIN32
    // Permissions: a file others may change is refused before any line takes effect; a secret
    // that others may read is used, with a warning naming it. (POSIX modes; Windows reads the
    // file's access list instead.)
    struct mode_case {
        const char* content;
        mode_t mode;
        int result;
        const char* problem;
        const char* warning;
    };
    // Write permission for the group (0664) or for others (0602) refuses the file. Read permission
    // matters only for others and only if a password is really set: 0644 warns, 0640 does not, and
    // neither does an empty password.
    const mode_case modes[] = {
        {"default_domain = a.example\n", 0664, 1, ": writable by group or others", ""},
        {"default_domain = a.example\n", 0602, 1, ": writable by group or others", ""},
        {"database_password = pw\n", 0644, 0, nullptr, "database_password"},
        {"database_password = pw\n", 0640, 0, nullptr, ""},
        {"database_password =\n", 0644, 0, nullptr, ""},
        {"default_domain = a.example\n", 0644, 0, nullptr, ""},
    };
    for (const mode_case& c : modes) {
        // Shown in decimal when a check fails: 0664 appears as 436.
        SCOPED_TRACE(c.mode);
        scratch_directory scratch;
        tool_settings = tool_settings_record{};
        std::string path = scratch.path + "/install.conf";
        test_set_environment("OSTREL_INSTALL_CONFIG", path.c_str());
        write_file("install.conf", c.content);
        // Set explicitly after writing, because the mode of a newly created file depends on the
        // umask of whoever runs the test.
        chmod(path.c_str(), c.mode);
        std::string problem;
        std::string warning;
        EXPECT_EQ(tool_settings_load(&problem, &warning), c.result);
        if (c.problem != nullptr) {
            EXPECT_EQ(problem, path + c.problem);
            // The default is still there, which shows that the refusal came before the file's
            // first line was applied.
            EXPECT_EQ(tool_settings.default_domain, "ostrel.example");
        }
        if (*c.warning == 0) {
            EXPECT_EQ(warning, "");
        } else {
            EXPECT_NE(warning.find(c.warning), std::string::npos) << warning;
            EXPECT_NE(warning.find("readable by others"), std::string::npos) << warning;
        }
    }
#endif
#ifndef _WIN32
    // Whoever owns the file may change where the tool connects: only the user's own or root's is read.
    if (geteuid() == 0) {
        scratch_directory scratch;
        std::string path = scratch.path + "/install.conf";
        test_set_environment("OSTREL_INSTALL_CONFIG", path.c_str());
        write_file("install.conf", "default_domain = a.example\n");
        // Owner-only permissions rule out the check for writability, so the refusal can come only
        // from the ownership. Giving a file away needs root, hence the condition around this
        // block.
        chmod(path.c_str(), 0600);
        ASSERT_EQ(chown(path.c_str(), 54321, 54321), 0);
        tool_settings = tool_settings_record{};
        std::string problem;
        EXPECT_EQ(tool_settings_load(&problem), 1);
        EXPECT_EQ(problem, path + ": belongs to another user");
        EXPECT_EQ(tool_settings.default_domain, "ostrel.example");
    }
#endif
    scratch_directory scratch;
    test_set_environment("OSTREL_INSTALL_CONFIG", scratch.path.c_str());  // a directory cannot be read as a file
    std::string problem;
    EXPECT_EQ(tool_settings_load(&problem), 1);
    EXPECT_NE(problem.find("cannot be read"), std::string::npos) << problem;
    // The environment and the settings outlive the test, so both are put back for the tests that
    // follow.
    test_set_environment("OSTREL_INSTALL_CONFIG", nullptr);
    tool_settings = tool_settings_record{};
}

TEST(tool_settings, file_paths_and_choices)
{
    scratch_directory scratch;
    const std::string separator(1, platform_path_separator);
    std::filesystem::create_directory("site");
    // A relative trust file is resolved against the directory of the settings file, not the
    // working directory: certs/ca.pem named in site/install.conf becomes the scratch directory,
    // then site, then certs/ca.pem. The joints use the platform's separator while the value keeps
    // its own slashes. An absolute path is kept, and an empty value stays empty instead of turning
    // into the directory.
    const struct {
        const char* config;  // the settings file as OSTREL_INSTALL_CONFIG names it
        const char* line;
        std::string trust;
    } cases[] = {
        {"site/install.conf", "trust_file = certs/ca.pem", scratch.path + separator + "site" + separator + "certs/ca.pem"},
        {"install.conf", "trust_file = ca.pem", scratch.path + separator + "ca.pem"},
        {"site/install.conf", "trust_file = /etc/ca.pem", "/etc/ca.pem"},
        {"site/install.conf", "trust_file =", ""},
    };
    for (const auto& c : cases) {
        tool_settings = tool_settings_record{};
        test_set_environment("OSTREL_INSTALL_CONFIG", c.config);
        write_file(c.config, std::string(c.line) + "\nversion_check = yes\n");
        std::string problem;
        EXPECT_EQ(tool_settings_load(&problem), 0) << problem;
        EXPECT_EQ(tool_settings.trust_file, c.trust) << c.line;
        EXPECT_EQ(tool_settings.version_check, "yes");
        // Stops the test here on null, since the next line dereferences the result.
        ASSERT_NE(tool_settings_value("trust_file"), nullptr);
        EXPECT_EQ(*tool_settings_value("trust_file"), c.trust);
    }
    EXPECT_EQ(tool_settings_value("no_such_key"), nullptr);
    write_file("install.conf", "version_check = maybe\n");
    test_set_environment("OSTREL_INSTALL_CONFIG", "install.conf");
    std::string problem;
    EXPECT_EQ(tool_settings_load(&problem), 1);
    EXPECT_NE(problem.find("install.conf:1: unusable value for \"version_check\""), std::string::npos) << problem;
    test_set_environment("OSTREL_INSTALL_CONFIG", nullptr);
    tool_settings = tool_settings_record{};
}

TEST(tool_settings, network_timeout_is_whole_seconds)
{
    struct timeout_case {
        const char* value;
        int result;
        unsigned seconds;
    };
    // Whole seconds from 1 to 86400 are accepted. The syntax is stricter than that of
    // text_read_decimal: "+5" is refused here although that reader takes a sign. A refused value
    // leaves the default of 60.
    const timeout_case cases[] = {{"5", 0, 5},   {"86400", 0, 86400}, {"0", 1, 60},   {"86401", 1, 60},
                                  {"1.5", 1, 60}, {"+5", 1, 60},      {"ten", 1, 60}, {"", 1, 60}};
    for (const timeout_case& c : cases) {
        scratch_directory scratch;
        tool_settings = tool_settings_record{};
        test_set_environment("OSTREL_INSTALL_CONFIG", (scratch.path + "/install.conf").c_str());
        write_file("install.conf", std::string("network_timeout = ") + c.value + "\n");
        std::string problem;
        EXPECT_EQ(tool_settings_load(&problem), c.result) << c.value;
        EXPECT_EQ(tool_network_timeout(), c.seconds) << c.value;
        if (c.result != 0) {
            EXPECT_NE(problem.find(":1: unusable value for \"network_timeout\""), std::string::npos) << problem;
        }
    }
    test_set_environment("OSTREL_INSTALL_CONFIG", nullptr);
    tool_settings = tool_settings_record{};
    EXPECT_EQ(tool_network_timeout(), 60U);
}

}  // namespace

namespace {

// A source of a known byte sequence, handing out pieces of a given size.
struct counted_source {
    std::size_t total;
    std::size_t piece;
    // Bytes handed out so far; it sets both the next position in the sequence and the point where
    // the source runs dry.
    std::size_t made;
};

// Returns the smallest of the room offered, the piece size and what is left, so it returns 0 once
// everything is handed out, which is the end mark. Byte n of the sequence is n * 7 % 251. The
// pattern repeats every 251 bytes, which divides none of the block sizes used, so a lost or
// swapped block shows: byte 0 is 0, but byte 1000 is 223.
std::size_t counted_read(void* context, unsigned char* area, std::size_t capacity)
{
    auto* source = static_cast<counted_source*>(context);
    std::size_t count = std::min({capacity, source->piece, source->total - source->made});
    for (std::size_t i = 0; i < count; i++) area[i] = static_cast<unsigned char>((source->made + i) * 7 % 251);
    source->made += count;
    return count;
}

}  // namespace

TEST(read_ahead, delivers_every_byte_in_order_whatever_the_sizes)
{
    struct {
        std::size_t total, piece, block, capacity;
        int blocks;
    } cases[] = {
        {0, 10, 16, 16, 1},           // an empty source ends at once
        {1000, 7, 64, 5, 2},          // small pieces, small reads
        {100000, 4096, 1000, 65536, 4},  // reads larger than a block
        {65536, 65536, 16384, 16384, 3},  // a piece larger than a block
    };
    for (const auto& c : cases) {
        counted_source source{c.total, c.piece, 0};
        // The source is used through a bare pointer by the reading thread, so it must outlive the
        // reader; finishing within the same pass of the loop ensures that.
        read_ahead* ahead = read_ahead_start(counted_read, &source, c.block, c.blocks);
        ASSERT_NE(ahead, nullptr);
        std::vector<unsigned char> area(c.capacity);
        std::size_t at = 0;
        bool ordered = true;
        // A read may deliver less than the area holds, so the position advances by what was really
        // received, and only 0 means the end.
        while (std::size_t got = read_ahead_read(ahead, area.data(), area.size())) {
            for (std::size_t i = 0; i < got; i++)
                ordered = ordered && area[i] == static_cast<unsigned char>((at + i) * 7 % 251);
            at += got;
        }
        EXPECT_EQ(read_ahead_read(ahead, area.data(), area.size()), 0u) << "the end is final";
        EXPECT_EQ(at, c.total) << c.piece << " " << c.block;
        EXPECT_TRUE(ordered) << c.piece << " " << c.block;
        EXPECT_EQ(read_ahead_finish(ahead), nullptr);
    }
}

TEST(read_ahead, finishing_before_the_end_stops_the_source)
{
    // A source far longer than the ring: finishing after one read must not wait for all of it.
    counted_source source{std::size_t{1} << 40, 4096, 0};
    read_ahead* ahead = read_ahead_start(counted_read, &source, 4096, 2);
    ASSERT_NE(ahead, nullptr);
    unsigned char area[100];
    // A single small read suffices to show that data flows while nearly all of the source is still
    // unread.
    EXPECT_EQ(read_ahead_read(ahead, area, sizeof area), sizeof area);
    EXPECT_EQ(read_ahead_finish(ahead), nullptr);
    // Looked at after finishing, because until then the other thread may still be changing it. Two
    // blocks of 4096 bytes fit in the ring; the bound of 16384 leaves room for pieces fetched
    // around the read and the stop, yet is tiny beside the 2^40 bytes on offer.
    EXPECT_LE(source.made, std::size_t{4 * 4096});
    // Without a source function no reader is created.
    EXPECT_EQ(read_ahead_start(nullptr, nullptr, 16, 1), nullptr);
}
