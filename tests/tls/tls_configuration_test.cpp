// Configuration files and settings: attribute reading and the option bits, the mode words and their
// warning, the option lines, the cache that reads a file once, and the setters behind apply.
#include "foundation/activity_log.h"
#include "foundation/diagnostics.h"
#include "foundation/installation_settings.h"
#include "foundation/memory.h"
#include "tests/tls/tls_fixture.h"

#include <cstring>

namespace {

using tls_configuration_test = tls_fixture;

// Null and the empty text stay apart: a missing attribute shows as null, an empty one as ''.
// Comparing these strings also spares EXPECT_STREQ's pointer handling and gives readable failures.
std::string shown(const char* text) { return text != nullptr ? std::string("'") + text + "'" : "null"; }

// The lines a log holds, without their "time:pid:0:" prefixes.
std::vector<std::string> log_texts(const std::string& log)
{
    std::vector<std::string> texts;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find('\n', at);
        std::string line = log.substr(at, end - at);
        std::size_t field = 0;
        // Each pass moves field just behind the next colon, so after three passes it stands at the
        // text. In "8:42:0: _USE_SSL" it goes 2, 5, 7, and the leading space of the text is kept.
        for (int colons = 0; colons < 3; colons++)
            field = line.find(':', field) + 1;
        texts.push_back(line.substr(field));
        at = end + 1;
    }
    return texts;
}

// Each case is written to a file of its own, because the loader keeps what it read under the file
// name and would answer a reused name with the earlier content.
TEST_F(tls_configuration_test, FilesGiveTheirAttributesAndOptionBits)
{
    // A null member means the attribute must be absent from the loaded configuration, "" that it
    // must be present and empty.
    struct file_case {
        const char* content;
        std::uint32_t option;
        const char* key;
        const char* certificate;
        const char* passphrase;
        const char* authority;
    };
    // The expected option joins the number in option, the bits of the mode words and a level.
    // Without a level word the level is 0x4000, so '13' gives 0x000D | 0x4000 = 0x400D;
    // refuse-invalid brings 0x10000 instead, hence 0x10410 with require-peer. The first of two
    // equal attributes wins. A tls element is found at the root or directly below it, but not one
    // level deeper, and text that is not XML still loads as the defaults.
    const file_case cases[] = {
        // What the installer writes: 0x0001, use-ssl and request-peer, and the default level.
        {"<tls key='k.pem' certificate='c.pem' passphrase='' authority='a.pem' authenticate='' option='13'/>\n", 0x400D,
         "k.pem", "c.pem", "", "a.pem"},
        {"<tls mode=\"refuse-invalid require-peer\"/>", 0x10410, nullptr, nullptr, nullptr, nullptr},
        {"<tls option=\"0x0800\" mode='same-ca'/>", 0x20800, nullptr, nullptr, nullptr, nullptr},
        // A single-quoted hexadecimal value reads as 0.
        {"<tls option='0x0800'/>", 0x4000, nullptr, nullptr, nullptr, nullptr},
        {"<tls option=16 key=bare.pem/>", 0x4010, "bare.pem", nullptr, nullptr, nullptr},
        {"<tls key='first.pem' key='second.pem' passphrase=\"p w\"/>", 0x4000, "first.pem", nullptr, "p w", nullptr},
        {"<config><other/><tls authority='child.pem' option='8'/></config>", 0x4008, nullptr, nullptr, nullptr,
         "child.pem"},
        {"<config><x><tls authority='deep.pem' option='8'/></x></config>", 0x4000, nullptr, nullptr, nullptr, nullptr},
        {"<tls option='256' mode='debug internal'><key>ignored</key></tls>", 0x4102, nullptr, nullptr, nullptr,
         nullptr},
        {"not xml at all", 0x4000, nullptr, nullptr, nullptr, nullptr},
    };
    int index = 0;
    for (const file_case& entry : cases) {
        SCOPED_TRACE(entry.content);
        std::string file = "case" + std::to_string(index++) + ".xml";
        write_file(file, entry.content);
        // The configuration is not released here: the loader's cache holds it until TearDown
        // purges it.
        tls_configuration* configuration = tls_configuration_load(file.c_str());
        ASSERT_NE(configuration, nullptr);
        EXPECT_EQ(configuration->option, entry.option);
        EXPECT_EQ(shown(configuration->key), shown(entry.key));
        EXPECT_EQ(shown(configuration->certificate), shown(entry.certificate));
        EXPECT_EQ(shown(configuration->passphrase), shown(entry.passphrase));
        EXPECT_EQ(shown(configuration->authority), shown(entry.authority));
        EXPECT_EQ(shown(configuration->file), shown(file.c_str()));
    }
}

// Only spaces part the words: the double space yields no empty word, while the tab stays inside
// 'bogus\tword', which is therefore reported as one. The known words on both sides of it still
// count.
TEST_F(tls_configuration_test, UnknownModeWordsWarnWithTheWholeMode)
{
    write_file("mode.xml", "<tls mode='self-signed  bogus\tword debug'/>");
    capture_console();
    tls_configuration* configuration = tls_configuration_load("mode.xml");
    EXPECT_EQ(captured_console(), "WARNING: unknown option 'bogus\tword' (in mode='self-signed  bogus\tword debug')\n");
    ASSERT_NE(configuration, nullptr);
    // A level word replaces the default level, so tls_option_accept_invalid is not among the bits.
    EXPECT_EQ(configuration->option, tls_option_self_signed | tls_option_debug);
    EXPECT_EQ(tls_parse_mode(nullptr), 0U);
    // The words are passed in an allocated, writable block. It is not freed here although TearDown
    // expects a zero balance, so the test counts on tls_parse_mode to release it.
    char* words = allocate_string("   ");
    EXPECT_EQ(tls_parse_mode(words), 0U);
}

TEST_F(tls_configuration_test, OptionLinesShowEverySeventeenthBitSetOrClear)
{
    log_mode = log_mode_file;
    // 0x2C146 is 0x20000 + 0x8000 + 0x4000 + 0x0100 + 0x0040 + 0x0004 + 0x0002, so seven of the
    // lines below start with a space and the other ten with '!'. The names and their padding are
    // compared exactly.
    tls_show_options(0x2C146);
    const std::vector<std::string> expected = {
        " _SSL_DEBUG 0x0002 ",
        " _USE_SSL   0x0004 ",
        "!_REQUEST_PEER 0x0008 ",
        "!_REQUIRE_PEER 0x0010 ",
        "!_DER_KEY 0x0020 ",
        " _DER_CERTIFICATE 0x0040 ",
        "!_SSL_COMPATIBLE 0x0080 ",
        " _SSL_INTERNAL 0x0100 ",
        "!_OPENSSL_ENGINE 0x0200 ",
        "!_SSL_REFUSE_INVALID 0x0400 ",
        "!_OPTIMISE_OCCI_LOCAL 0x1000 ",
        "!_OPTIMISE_OCCI_CLIENT 0x2000 ",
        " _SSL_ACCEPT_INVALID 0x4000 ",
        " _SSL_SELF_SIGNED 0x08000 ",
        "!_SSL_VALID_CERT 0x010000 ",
        " _SSL_SAME_CA 0x020000 ",
        "!_SSL_IS_ISSUER 0x040000 ",
    };
    EXPECT_EQ(log_texts(read_file("ozu.log")), expected);
}

// The file changes on disk between two loads, so the key tells which reading an answer comes from:
// one.pem is the cached one, two.pem a fresh one.
TEST_F(tls_configuration_test, AFileIsReadOnceUnderItsName)
{
    // With verbose set, each real reading prints a line; a load answered from the cache prints
    // nothing.
    installation_settings.verbose = 1;
    write_file("once.xml", "<tls key='one.pem'/>");
    capture_console();
    tls_configuration* first = tls_configuration_load("once.xml");
    write_file("once.xml", "<tls key='two.pem'/>");
    tls_configuration* second = tls_configuration_load("once.xml");
    // A missing file is cached like a present one: it gives a configuration with the default level
    // and no names, and its failure is reported once for two loads.
    tls_configuration* missing = tls_configuration_load("absent.xml");
    tls_configuration* again = tls_configuration_load("absent.xml");
    EXPECT_EQ(captured_console(), "Loading TLS configuration from : once.xml \n"
                                  "Failed to load TLS configuration from : absent.xml \n");
    EXPECT_EQ(first, second);
    EXPECT_STREQ(second->key, "one.pem");
    EXPECT_EQ(missing, again);
    EXPECT_EQ(missing->option, tls_option_accept_invalid);
    EXPECT_EQ(missing->key, nullptr);
    // Releasing gives null but leaves the cache entry in place, as the key read next shows.
    EXPECT_EQ(tls_configuration_release(first), nullptr);
    // The key comes as an allocated block that the caller must liberate, or the balance check in
    // TearDown fails.
    char* key = tls_configuration_key("once.xml");
    EXPECT_STREQ(key, "one.pem");
    liberate(key);
    EXPECT_EQ(tls_configuration_certificate("once.xml"), nullptr);
    // Purging frees the configurations, so first, second, missing and again must not be used after
    // this.
    tls_configuration_purge();
    tls_configuration* reread = tls_configuration_load("once.xml");
    EXPECT_STREQ(reread->key, "two.pem");
}

// The second file replaces the key alone. Its certificate and passphrase are empty and its
// authority is absent, and in each case the value from the first file stays.
TEST_F(tls_configuration_test, ApplyNeverClearsASettingWithAnEmptyText)
{
    write_file("full.xml", "<tls key='k1' certificate='c1' passphrase='secret' authority='a1'/>");
    write_file("partial.xml", "<tls key='k2' certificate='' passphrase='' />");
    tls_configuration_apply(tls_configuration_load("full.xml"));
    tls_configuration_apply(tls_configuration_load("partial.xml"));
    EXPECT_STREQ(tls_security.key_file, "k2");
    EXPECT_STREQ(tls_security.certificate_file, "c1");
    EXPECT_STREQ(tls_security.passphrase, "secret");
    EXPECT_STREQ(tls_security.authority_file, "a1");
    // Neither null nor the text already held disturbs the passphrase; both calls give 0.
    EXPECT_EQ(tls_set_passphrase(nullptr), 0);
    EXPECT_EQ(tls_set_passphrase("secret"), 0);
    EXPECT_STREQ(tls_security.passphrase, "secret");

    char buffer[16];
    // OpenSSL expects the callback to give the length without the terminating zero, 6 for
    // "secret".
    EXPECT_EQ(tls_passphrase_callback(buffer, sizeof buffer, 0, nullptr), 6);
    EXPECT_STREQ(buffer, "secret");
    // Six bytes cannot hold six characters and the terminating zero, so the callback gives 0
    // instead of a shortened passphrase.
    EXPECT_EQ(tls_passphrase_callback(buffer, 6, 0, nullptr), 0);
    // Dropping is what clears the settings; after it the callback has nothing to give.
    tls_drop_settings();
    EXPECT_EQ(tls_security.key_file, nullptr);
    EXPECT_EQ(tls_passphrase_callback(buffer, sizeof buffer, 0, nullptr), 0);
}

}  // namespace
