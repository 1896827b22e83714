// Tests of the installer's service steps that need no TLS peer: PEM line tables, working directories
// with their private material, missing settings reported before anything is written or sent, the
// signature checks of downloads, the self-update's refusals and its restart, and the progress line.
#include "foundation/installation_settings.h"
#include "foundation/memory.h"
#include "foundation/tool_settings.h"
#include "installer/service_steps.h"
#include "installer/working_directory.h"
#include "rest/rest.h"
#include "service/service.h"
#include "tests/rest/rest_peer.h"
#include "tests/service/service_test_support.h"
#include "tests/support/test_support.h"
#include "tls/tls_material.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

unsigned file_mode(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? (status.st_mode & 0777) : 0;
}

std::string current_directory() { return fs::current_path().string(); }

// An Ed25519 depot key in the scratch directory: the private half signs, the public half is the
// depot_public_key_file setting.
struct depot_key {
    std::string private_path;
    std::string public_path;
    explicit depot_key(const std::string& directory, const char* stem = "depot")
        : private_path(directory + "/" + stem + ".key"), public_path(directory + "/" + stem + ".pub")
    {
        char* key = tls_generate_key_pem(tls_key_ed25519);
        char* public_key = tls_public_key_pem(key);
        write_file(private_path, key);
        write_file(public_path, public_key);
        liberate(key);
        liberate(public_key);
    }
    std::string signature_of(const std::string& file) const
    {
        std::string signature = file + ".sig";
        EXPECT_EQ(tls_sign_file(private_path.c_str(), file.c_str(), signature.c_str()), 0);
        return read_file(signature);
    }
};

struct steps_fixture : testing::Test {
    scratch_directory scratch;
    std::string start;
    void SetUp() override
    {
        installation_settings = installation_settings_record{};
        tool_settings = tool_settings_record{};
        service_proxy = 0;
        fs::create_directory("start");
        fs::current_path("start");
        start = current_directory();
        setenv("OSTREL_REGISTRY_ROOT", (scratch.path + "/registry").c_str(), 1);
    }
    void TearDown() override
    {
        fs::current_path(scratch.path);
        unsetenv("OSTREL_REGISTRY_ROOT");
        liberate(const_cast<char*>(installation_settings.authorization));
        installation_settings = installation_settings_record{};
        tool_settings = tool_settings_record{};
        service_proxy = 0;
    }
};

using pem_tables = steps_fixture;

// The key block's marker lines, put together here so that the tree holds no text shaped like a key.
const std::string private_key_begin = std::string("-----BEGIN ") + "PRIVATE KEY-----\n";
const std::string private_key_end = std::string("-----END ") + "PRIVATE KEY-----\n";

TEST_F(pem_tables, blocks_are_written_line_by_line)
{
    const char* key[] = {"key.pem", "-----BEGIN", "PRIVATE", "KEY-----", "QUJD", "REVG", "-----END", "PRIVATE",
                         "KEY-----", nullptr};
    EXPECT_STREQ(write_pem_file(key), "key.pem");
    EXPECT_EQ(read_file("key.pem"), private_key_begin + "QUJD\nREVG\n" + private_key_end);
    EXPECT_EQ(file_mode("key.pem"), 0600u);

    const char* chain[] = {"full.pem", "-----BEGIN", "CERTIFICATE-----", "Y2VydA==", "-----END", "CERTIFICATE-----",
                           "-----BEGIN", "CERTIFICATE-----", "Y2hhaW4=", "-----END", "CERTIFICATE-----", nullptr};
    EXPECT_STREQ(write_pem_file(chain), "full.pem");
    EXPECT_EQ(read_file("full.pem"), "-----BEGIN CERTIFICATE-----\nY2VydA==\n-----END CERTIFICATE-----\n"
                                     "-----BEGIN CERTIFICATE-----\nY2hhaW4=\n-----END CERTIFICATE-----\n");

    // An existing file is replaced and made private.
    write_file("old.pem", std::string(500, 'x'));
    chmod("old.pem", 0644);
    const char* old[] = {"old.pem", "-----BEGIN", "X-----", "-----END", "X-----", nullptr};
    EXPECT_STREQ(write_pem_file(old), "old.pem");
    EXPECT_EQ(read_file("old.pem"), "-----BEGIN X-----\n-----END X-----\n");
    EXPECT_EQ(file_mode("old.pem"), 0600u);
}

TEST_F(pem_tables, unusable_tables_write_nothing)
{
    std::string long_word(4100, 'W');
    const char* cut_body[] = {"a.pem", "-----BEGIN", "KEY-----", "QUJD", nullptr};
    const char* cut_footer[] = {"b.pem", "-----BEGIN", "KEY-----", "QUJD", "-----END", "KEY", nullptr};
    const char* cut_header[] = {"c.pem", "-----BEGIN", "KEY", nullptr};
    const char* long_header[] = {"d.pem", "-----BEGIN", long_word.c_str(), "KEY-----", "-----END", "KEY-----", nullptr};
    const char* no_block[] = {"e.pem", nullptr};
    const char* no_directory[] = {"missing/f.pem", "-----BEGIN", "KEY-----", "-----END", "KEY-----", nullptr};
    for (const char* const* table : {cut_body, cut_footer, cut_header, long_header, no_block, no_directory}) {
        EXPECT_EQ(write_pem_file(table), nullptr) << table[0];
        EXPECT_FALSE(file_exists(table[0])) << table[0];
    }
    EXPECT_EQ(write_pem_file(nullptr), nullptr);
}

using working_directories = steps_fixture;

TEST_F(working_directories, prepared_private_and_cleaned)
{
    char name[working_directory_area];
    working_directory_name(name, sizeof name, 1718000001u);
    EXPECT_STREQ(name, "qxt1718000001");
    tool_settings.trust_file = "/etc/ssl/certs/ca-certificates.crt";
    capture_console();
    ASSERT_EQ(prepare_working_directory(1718000001u), 0);
    std::string shown = captured_console();
    EXPECT_EQ(shown, "preparing security : OK\n");
    EXPECT_EQ(current_directory(), start + "/qxt1718000001");
    EXPECT_STREQ(installation_settings.tls_file, "security\\tls.xml");
    EXPECT_EQ(file_mode(start + "/qxt1718000001"), 0700u);
    for (const char* file : {"privkey.pem", "cert.pem", "chain.pem", "fullchain.pem", "tls.xml"})
        EXPECT_EQ(file_mode(std::string("security/") + file), 0600u) << file;
    EXPECT_EQ(read_file("security/tls.xml"),
              "<tls key='security/privkey.pem' certificate='security/cert.pem' passphrase='' "
              "authority='/etc/ssl/certs/ca-certificates.crt' authenticate='' option='65549'/>\n");
    std::string key = read_file("security/privkey.pem");
    EXPECT_EQ(key.rfind(private_key_begin, 0), 0u);
    std::string certificate = read_file("security/cert.pem");
    EXPECT_EQ(certificate.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(read_file("security/chain.pem"), certificate);  // self-signed: its own issuer
    EXPECT_EQ(read_file("security/fullchain.pem"), certificate + certificate);
    EXPECT_TRUE(fs::is_empty("rest"));

    capture_console();
    EXPECT_EQ(clean_working_directory(1718000001u), 0);
    EXPECT_EQ(captured_console(), "");
    EXPECT_EQ(current_directory(), start);
    EXPECT_FALSE(file_exists("qxt1718000001"));

    // The run keeps one identity: the TLS configuration read first stays in force for the run.
    ASSERT_EQ(prepare_working_directory(1718000002u), 0);
    EXPECT_EQ(read_file("security/privkey.pem"), key);
    EXPECT_EQ(clean_working_directory(1718000002u), 0);
}

TEST_F(working_directories, own_identity_from_the_settings)
{
    char* key = tls_generate_key_pem(tls_key_ec);
    tls_certificate_request request;
    request.subject_key_pem = key;
    request.common_name = "client";
    char* certificate = tls_make_certificate_pem(&request);
    write_file(scratch.path + "/client.key", std::string("Bag Attributes\n") + key);
    write_file(scratch.path + "/client.crt", certificate);
    write_file(scratch.path + "/issuer.crt", certificate);
    tool_settings.client_key_file = scratch.path + "/client.key";
    tool_settings.client_certificate_file = scratch.path + "/client.crt";
    tool_settings.client_chain_file = scratch.path + "/issuer.crt";
    ASSERT_EQ(require_security_settings(), 0u);
    ASSERT_EQ(prepare_working_directory(7u), 0);
    EXPECT_EQ(read_file("security/privkey.pem"), key);
    EXPECT_EQ(read_file("security/cert.pem"), certificate);
    EXPECT_EQ(read_file("security/fullchain.pem"), std::string(certificate) + certificate);
    EXPECT_EQ(clean_working_directory(7u), 0);
    liberate(key);
    liberate(certificate);

    tool_settings.client_key_file = scratch.path + "/missing.key";
    capture_console();
    EXPECT_EQ(prepare_working_directory(8u), 500);
    EXPECT_EQ(captured_console(), "\ninstall:error:500:private key:creation\n");
}

TEST_F(working_directories, failures_and_collisions)
{
    ASSERT_EQ(prepare_working_directory(42u), 0);
    fs::current_path(start);
    // A second run in the same second finds the directory taken.
    capture_console();
    EXPECT_EQ(prepare_working_directory(42u), 17);
    EXPECT_EQ(captured_console(), "\ninstall:error:17:qxt42:create directory\n");
    EXPECT_EQ(current_directory(), start);

    fs::current_path("qxt42");
    write_file("rest/left.json", "{}");
    capture_console();
    EXPECT_EQ(clean_working_directory(42u), 39);
    EXPECT_EQ(captured_console(), "\ninstall:error:39:rest:remove directory\n");
    EXPECT_EQ(current_directory(), start + "/qxt42");

    fs::remove("rest/left.json");
    fs::remove("security/chain.pem");
    capture_console();
    EXPECT_EQ(clean_working_directory(42u), 2);
    EXPECT_EQ(captured_console(), "\ninstall:error:2:chain.pem:delete file\n\ninstall:error:2:security:remove security\n");

    fs::current_path(start);
    fs::remove_all("qxt42");
    tool_settings.trust_file = "/etc/it's.pem";
    capture_console();
    EXPECT_EQ(prepare_working_directory(43u), 500);
    EXPECT_EQ(captured_console(), "\ninstall:error:500:tls:creation\n");
}

using missing_settings = steps_fixture;

// Each step names the first setting it lacks, before it writes or sends anything.
TEST_F(missing_settings, reported_before_anything_is_written)
{
    depot_key key(scratch.path);
    installation_settings.account = "acct";
    installation_settings.key = "k";
    installation_settings.engine = "mysql";
    installation_settings.hostname = "h";
    installation_settings.domain = "d";
    const struct {
        const char* key;
        const char* value;
    } fetch_order[] = {
        {"service_host", "127.0.0.1:1"}, {"depot_host", "127.0.0.1:1"},
        {"depot_user", "u"},             {"depot_password", "p"},
        {"depot_public_key_file", key.public_path.c_str()}, {"trust_file", nullptr},
    };
    tool_settings.trust_file.clear();
    for (const auto& setting : fetch_order) {
        capture_console();
        EXPECT_EQ(fetch_package(5u), 22) << setting.key;
        EXPECT_EQ(captured_console(), std::string("\ninstall:error:22:") + setting.key + ":not set\n");
        if (setting.value != nullptr) *const_cast<std::string*>(tool_settings_value(setting.key)) = setting.value;
    }
    tool_settings = tool_settings_record{};
    tool_settings.client_chain_file = "chain.pem";
    capture_console();
    EXPECT_EQ(require_security_settings(), 22u);
    tool_settings.client_key_file = "key.pem";
    EXPECT_EQ(require_security_settings(), 22u);
    EXPECT_EQ(captured_console(), "\ninstall:error:22:client_key_file:not set\n"
                                  "\ninstall:error:22:client_certificate_file:not set\n");

    tool_settings = tool_settings_record{};
    installation_settings.restart = 0;
    capture_console();
    EXPECT_EQ(check_for_update(5u, 0), 22);
    tool_settings.service_host = "127.0.0.1:1";
    EXPECT_EQ(check_for_update(5u, 1), 22);
    tool_settings.depot_host = "127.0.0.1:1";
    EXPECT_EQ(check_for_update(5u, 1), 22);
    EXPECT_EQ(captured_console(), "\ninstall:error:22:service_host:not set\n"
                                  "\ninstall:error:22:update_host:not set\n"
                                  "\ninstall:error:22:depot_public_key_file:not set\n");

    tool_settings = tool_settings_record{};
    capture_console();
    EXPECT_EQ(register_package("install"), 22);
    EXPECT_EQ(captured_console(), "\ninstall:error:22:service_host:not set\n");
    EXPECT_FALSE(file_exists(scratch.path + "/registry/SOFTWARE/Ostrel/Installation/Nature"));
    EXPECT_TRUE(fs::is_empty(start));
}

// The files that decide whom the tool trusts must be there and changed by nobody but their owner.
TEST_F(missing_settings, trust_and_key_files_are_checked_before_use)
{
    std::string file = scratch.path + "/trust.pem";
    write_file(file, "authorities");
    const struct {
        int mode;  // -1: no file
        unsigned code;
        std::string line;
    } cases[] = {
        {0644, 0, ""},
        {0600, 0, ""},
        {-1, 2, "\ninstall:error:2:trust_file:" + file + " cannot be read (No such file or directory)\n"},
        {0664, 22, "\ninstall:error:22:trust_file:" + file + " writable by group or others\n"},
        {0646, 22, "\ninstall:error:22:trust_file:" + file + " writable by group or others\n"},
    };
    tool_settings.trust_file = file;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove(file);
        if (c.mode >= 0) {
            write_file(file, "authorities");
            chmod(file.c_str(), static_cast<mode_t>(c.mode));
        }
        capture_console();
        EXPECT_EQ(require_trusted_file("trust_file"), c.code);
        EXPECT_EQ(captured_console(), c.line);
    }
}

using signatures = steps_fixture;

TEST_F(signatures, downloads_count_only_with_the_depot_signature)
{
    depot_key key(scratch.path);
    depot_key other(scratch.path, "other");
    tool_settings.depot_public_key_file = key.public_path;
    fs::create_directory("rest");
    write_file("rest/package.json", "{\"n\":\"wvorn64\"}");
    write_file(scratch.path + "/altered.json", "{\"n\":\"wvorn65\"}");
    rest_peer peer("rest_raw_peer.py");
    ASSERT_TRUE(peer.ready());
    const std::string refused = "\ninstall:error:500:package:signature\n";
    const struct {
        std::string response;
        std::string line;
    } cases[] = {
        {http_ok(key.signature_of("rest/package.json")), ""},
        {http_ok(other.signature_of("rest/package.json")), refused},
        {http_ok(key.signature_of(scratch.path + "/altered.json")), refused},
        {http_ok(key.signature_of("rest/package.json").substr(0, 63)), refused},
        {http_not_found, refused},
        // Past 1 KiB it is no signature: refused while it arrives, never stored.
        {http_ok(std::string(1025, 's')), refused},
    };
    fs::remove("rest/package.json.sig");
    int index = 0;
    for (const auto& c : cases) {
        peer.respond(index, c.response);
        capture_console();
        unsigned code = signature_check("rest/package.json", peer.url("/p.json.sig").c_str(), nullptr, "package");
        EXPECT_EQ(captured_console(), c.line) << index;
        EXPECT_EQ(code, c.line.empty() ? 0u : 500u) << index;
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator("rest"))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"package.json"}) << index;
        index++;
    }
    // Without the public key nothing verifies.
    tool_settings.depot_public_key_file = scratch.path + "/none.pub";
    peer.respond(index, cases[0].response);
    capture_console();
    EXPECT_EQ(signature_check("rest/package.json", peer.url("/p.json.sig").c_str(), nullptr, "package"), 500u);
    EXPECT_EQ(captured_console(), refused);
}

// The self-update's refusals against a scripted HTTPS update host, with the working directory
// prepared as the version check leaves it. Each refusal comes before the running program is touched
// (the replacement itself runs end to end, on copies of the built tool).
struct self_update : steps_fixture {
    std::unique_ptr<test_certificates> certificates;
    std::unique_ptr<tls_peer> peer;
    std::unique_ptr<depot_key> key;
    void SetUp() override
    {
        steps_fixture::SetUp();
        key = std::make_unique<depot_key>(scratch.path);
        certificates = std::make_unique<test_certificates>(scratch.path);
        certificates->server("update", "localhost", "authority");
        peer = std::make_unique<tls_peer>(scratch.path, "update");
        ASSERT_NE(peer->port, 0u);
        tool_settings.update_host = peer->host();
        tool_settings.trust_file = scratch.path + "/trust.pem";
        tool_settings.depot_public_key_file = key->public_path;
        installation_settings.arguments[0] = installation_settings.program_path;
        installation_settings.arguments[1] = "--account";
        installation_settings.arguments[2] = "a b";
        installation_settings.argument_count = 3;
        installation_settings.latest_version = "1.2.0";
    }
    // The target of the Nth request the update host received.
    std::string request_path(int index) const
    {
        std::string line = peer->request_line(index);
        std::size_t from = line.find(' ') + 1;
        return line.substr(from, line.find(' ', from) - from);
    }
    int run(unsigned stamp)
    {
        if (prepare_working_directory(stamp) != 0) return -1;
        return perform_update(stamp);
    }
    std::string manifest(const std::string& name, const std::string& system, const std::string& version,
                         const std::string& size) const
    {
        return "{\"name\":\"" + name + "\",\"system\":\"" + system + "\",\"version\":\"" + version +
               "\",\"size\":" + size + ",\"sha512\":\"" + std::string(128, 'a') + "\"}";
    }
    std::string signed_answer(const std::string& text) const
    {
        write_file(scratch.path + "/signed", text);
        return http_ok(key->signature_of(scratch.path + "/signed"));
    }
};

TEST_F(self_update, manifests_that_are_refused)
{
    std::string good = manifest("ostrel-win11", "win11", "1.2.0", "100");
    tool_settings.package_limit = "1000";
    const struct {
        const char* name;
        std::string manifest;
        std::string signature;  // empty: signed by the depot's key
        const char* line;
    } cases[] = {
        {"unsigned", good, http_not_found, "install:error:500:update:signature"},
        {"signed for other bytes", good, "other", "install:error:500:update:signature"},
        {"another system's program", manifest("ostrel-win10", "win10", "1.2.0", "100"), "",
         "install:error:500:update:another system"},
        {"a name that is not the system's", manifest("ostrel-win10", "win11", "1.2.0", "100"), "",
         "install:error:500:update:another system"},
        {"an older version", manifest("ostrel-win11", "win11", "1.0.9", "100"), "", "install:error:500:update:not newer"},
        {"the same version", manifest("ostrel-win11", "win11", "1.1.3", "100"), "", "install:error:500:update:not newer"},
        {"no version", manifest("ostrel-win11", "win11", "1.x", "100"), "", "install:error:500:update:not newer"},
        {"past package_limit", manifest("ostrel-win11", "win11", "1.10.0", "1001"), "", "install:error:500:update:size"},
        {"no manifest at all", "[1,2]", "", "install:error:500:update:manifest"},
    };
    int request = 0;
    unsigned stamp = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer->respond(request, http_ok(c.manifest));
        peer->respond(request + 1, c.signature.empty()   ? signed_answer(c.manifest)
                                   : c.signature == "other" ? signed_answer(c.manifest + " ")
                                                            : c.signature);
        capture_console();
        EXPECT_EQ(run(stamp++), 500);
        EXPECT_EQ(captured_console(), std::string("preparing security : OK\n\n") + c.line + "\n");
        EXPECT_EQ(current_directory(), start);
        EXPECT_TRUE(fs::is_empty(start));
        EXPECT_EQ(request_path(request), "/ostrel-win11.manifest");
        EXPECT_EQ(request_path(request + 1), "/ostrel-win11.manifest.sig");
        request += 2;
        // Nothing more was asked: the program is never fetched.
        EXPECT_EQ(peer->count("request"), request);
    }
}

TEST_F(self_update, refusals_before_any_download)
{
    // Versions that match: nothing is fetched.
    installation_settings.latest_version = "1.1.3";
    installation_settings.verbose = 1;
    capture_console();
    EXPECT_EQ(run(200), 0);
    std::string shown = captured_console();
    EXPECT_NE(shown.find("perform update\ncurrent versions match\n"), std::string::npos);
    EXPECT_EQ(shown.substr(shown.size() - 3), "OK\n");
    installation_settings.verbose = 0;

    // No room left for "--restart" and the closing null entry.
    installation_settings.latest_version = "1.2.0";
    for (int index = 3; index < 31; index++)
        installation_settings.arguments[index] = "--trace";
    installation_settings.argument_count = 31;
    capture_console();
    EXPECT_EQ(run(201), 7);
    EXPECT_EQ(captured_console(), "preparing security : OK\n\ninstall:error:7:update:arguments\n");
    EXPECT_EQ(installation_settings.arguments[31], nullptr);
    EXPECT_EQ(peer->count("request"), 0);
    EXPECT_TRUE(fs::is_empty(start));

    // Not found at the update host.
    installation_settings.argument_count = 3;
    installation_settings.arguments[3] = nullptr;
    peer->respond(0, http_not_found);
    capture_console();
    EXPECT_EQ(run(202), 404);
    EXPECT_EQ(captured_console(), "preparing security : OK\n\ninstall:error:404:update:http\n");
    EXPECT_TRUE(fs::is_empty(start));
}

TEST(download_progress, line_texts)
{
    const struct {
        long long received;
        long long expected;
        double seconds;
        const char* text;
    } cases[] = {
        {5LL << 20, 20LL << 20, 2.0, "5.0 of 20.0 MiB  2.5 MiB/s  25%"},
        {20LL << 20, 20LL << 20, 4.0, "20.0 of 20.0 MiB  5.0 MiB/s  100%"},
        {(3LL << 20) / 2, -1, 0.5, "1.5 MiB  3.0 MiB/s"},
        {0, -1, 0.0, "0.0 MiB  0.0 MiB/s"},
    };
    for (const auto& c : cases) {
        char line[128];
        download_progress_text(line, sizeof line, c.received, c.expected, c.seconds);
        EXPECT_STREQ(line, c.text);
    }
}

}  // namespace
