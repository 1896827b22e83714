// Client handshakes against openssl s_server on loopback: the level matrix over certificates that
// each break one rule, the setting that accepts any chain, file forms and authority directories,
// failures of the context build, the trace switch, and how a TLS connection reads its end.
#include "foundation/activity_log.h"
#include "foundation/diagnostics.h"
#include "foundation/installation_settings.h"
#include "foundation/tool_settings.h"
#include "tests/tls/tls_fixture.h"

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <openssl/err.h>
#include <memory>
#include <sys/socket.h>

namespace {

// Columns of an outcome text: the four levels, then the same with the internal bit.
const char* const level_modes[] = {
    "accept-invalid",          "self-signed",          "valid-cert",          "same-ca",
    "accept-invalid internal", "self-signed internal", "valid-cert internal", "same-ca internal",
};

// Who signs a server certificate: itself, the client's own authority, the second trusted
// authority, or one that authority.pem does not contain.
enum class signer { self, authority, other_authority, stranger };

// One server certificate and the verdict expected under each mode.
struct chain_case {
    const char* name;
    certificate_plan plan;
    signer issuer;
    // Position matters: the first four characters belong to the plain levels, and the test reads
    // the last four separately by skipping ahead.
    const char* outcome;  // '1' accepted, '0' refused, per column of level_modes
};

class tls_handshake_test : public tls_fixture {
  protected:
    // Runs one handshake per mode against the same server and joins the results into a text
    // comparable with chain_case::outcome. Only a result of 1 counts as accepted, so a server that
    // refuses to talk afterwards gives '0' as well.
    std::string outcomes(unsigned port)
    {
        std::string seen;
        for (std::size_t column = 0; column < std::size(level_modes); column++) {
            // The file names repeat for each server, but so does their content, so a configuration
            // cached from an earlier round is still the right one.
            std::string file = client_configuration("level" + std::to_string(column) + ".xml", level_modes[column]);
            seen += client_handshake(port, file) == 1 ? '1' : '0';
        }
        return seen;
    }
    // Gives null for a self-signed certificate, which is how server_identity expects it. The other
    // pointers refer to the fixture's members or to the caller's stranger, which must outlive
    // their use.
    const test_identity* issuer_of(signer kind, const test_identity& stranger)
    {
        switch (kind) {
        case signer::self:
            return nullptr;
        case signer::authority:
            return &authority;
        case signer::other_authority:
            return &other_authority;
        case signer::stranger:
            return &stranger;
        }
        // Reached only by a value outside the enumeration; it gives the compiler a return on every
        // path.
        return nullptr;
    }
};

// Each certificate departs from the good one in a single respect, so a changed digit points to the
// rule that moved.
TEST_F(tls_handshake_test, LevelsDecideOverEachKindOfServerCertificate)
{
    // This authority is never written to a file, so no client configuration can trust it.
    test_identity stranger = issue_certificate({.common_name = "Unknown authority", .authority = true}, nullptr);
    // "10001111" marks a wrong name: accept-invalid lets it pass, the three stricter levels refuse
    // it, and the internal bit leaves the name unchecked. Names must match exactly, so neither
    // LocalHost nor * stands for localhost, and a common name counts only when there are no DNS
    // names. The zero-byte name is given its length, 9 + 1 + 13 = 23, since a plain literal would
    // end at the zero and become localhost. An expired certificate or an unknown authority is
    // refused in every column; the second authority fails under same-ca alone.
    const chain_case cases[] = {
        {"good", {.common_name = "server", .dns_names = {"www.example", "localhost"}}, signer::authority, "11111111"},
        {"other-names", {.common_name = "localhost", .dns_names = {"www.example"}}, signer::authority, "10001111"},
        {"common-name", {.common_name = "localhost"}, signer::authority, "11111111"},
        {"wrong-common-name", {.common_name = "www.example"}, signer::authority, "10001111"},
        {"letter-case", {.common_name = "server", .dns_names = {"LocalHost"}}, signer::authority, "10001111"},
        {"wildcard", {.common_name = "server", .dns_names = {"*"}}, signer::authority, "10001111"},
        {"zero-byte",
         {.common_name = "server", .dns_names = {std::string("localhost\0.evil.example", 23)}},
         signer::authority,
         "10001111"},
        {"self-signed", {.common_name = "server", .dns_names = {"localhost"}}, signer::self, "11001111"},
        {"expired",
         {.common_name = "server", .dns_names = {"localhost"}, .valid_from_days = -30, .valid_to_days = -1},
         signer::authority,
         "00000000"},
        {"unknown-authority", {.common_name = "server", .dns_names = {"localhost"}}, signer::stranger, "00000000"},
        {"other-authority", {.common_name = "server", .dns_names = {"localhost"}}, signer::other_authority, "11101111"},
    };
    for (const chain_case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The certificate and key must be on disk before the server starts, as it reads them by
        // these names.
        server_identity(entry.name, entry.plan, issuer_of(entry.issuer, stranger));
        // The -rev option makes the server send each line back reversed, which client_handshake
        // relies on for its check.
        openssl_server server({"-cert", std::string(entry.name) + ".pem", "-key", std::string(entry.name) + ".key",
                               "-rev"});
        ASSERT_TRUE(server.ready());
        // The setting is still "no" here, so this run shows the levels' own decisions.
        EXPECT_EQ(outcomes(server.port()), entry.outcome);
        // Accepting any chain leaves only OpenSSL's own verification, which the internal bit asks for.
        tool_settings.tls_accept_any_chain = "yes";
        // Adding 4 to the pointer skips the plain levels' digits: for "expired", "00000000"
        // becomes "1111" + "0000".
        EXPECT_EQ(outcomes(server.port()), std::string("1111") + (entry.outcome + 4));
        // The setting is put back before the next certificate, whose first run needs the levels in
        // force.
        tool_settings.tls_accept_any_chain = "no";
    }
}

// The client's configuration stays the same throughout; only what the server asks for changes.
TEST_F(tls_handshake_test, RequirePeerSendsTheClientCertificateWhenTheServerAsks)
{
    server_identity("server", {.common_name = "server", .dns_names = {"localhost"}}, &authority);
    // The extra server options and the expected result of client_handshake.
    struct asking_case {
        std::vector<std::string> arguments;
        int result;
    };
    // The small -verify asks for a client certificate but would go on without one, the capital
    // -Verify insists on it. With -verify_return_error a failed verification ends the connection
    // instead of being merely printed.
    const asking_case cases[] = {
        {{}, 1},
        {{"-verify", "1", "-verify_return_error", "-CAfile", "ca.pem"}, 1},
        {{"-Verify", "1", "-verify_return_error", "-CAfile", "ca.pem"}, 1},
        // The server trusts another authority only, so it refuses the client's certificate; with TLS 1.3
        // the client learns it only after its own handshake has completed.
        {{"-Verify", "1", "-verify_return_error", "-CAfile", "other-ca.pem"}, 2},
    };
    for (const asking_case& entry : cases) {
        std::vector<std::string> arguments = {"-cert", "server.pem", "-key", "server.key", "-rev"};
        arguments.insert(arguments.end(), entry.arguments.begin(), entry.arguments.end());
        // The verification options are fixed at the server's start, so every case gets a server of
        // its own.
        openssl_server server(arguments);
        ASSERT_TRUE(server.ready());
        EXPECT_EQ(client_handshake(server.port(), client_configuration("peer.xml", "valid-cert require-peer")),
                  entry.result)
            << testing::PrintToString(entry.arguments);
    }
}

// One server serves all the handshakes here; only the client's files change. Each configuration
// names key, certificate and authority, so nothing applied by an earlier one remains in use.
TEST_F(tls_handshake_test, DerFilesAndHashedAuthorityDirectoriesAreRead)
{
    server_identity("server", {.common_name = "server", .dns_names = {"localhost"}}, &authority);
    openssl_server server({"-cert", "server.pem", "-key", "server.key", "-rev"});
    ASSERT_TRUE(server.ready());
    client.write_der("client.der", "client-key.der");
    // Both der-cert and der-key are needed, as certificate and key each have their own format bit.
    // The authority file stays PEM.
    write_file("der.xml", "<tls key='client-key.der' certificate='client.der' authority='authority.pem' "
                          "mode='der-cert der-key valid-cert'/>");
    EXPECT_EQ(client_handshake(server.port(), "der.xml"), 1);
    // PEM files read as DER fail the context.
    write_file("wrong.xml", "<tls key='client.key' certificate='client.pem' authority='authority.pem' "
                            "mode='der-cert valid-cert'/>");
    // Only the certificate is declared DER here, so that is the file that cannot be parsed, and
    // the result is 0.
    EXPECT_EQ(client_handshake(server.port(), "wrong.xml"), 0);

    std::filesystem::create_directory("hashed");
    std::filesystem::copy_file("ca.pem", "hashed/ca.pem");
    // OpenSSL looks up an authority in a directory by a file name made from the subject's hash.
    // The rehash command creates those names; the copied ca.pem alone would not be found.
    ASSERT_EQ(run_program({"openssl", "rehash", "hashed"}), 0);
    write_file("hashed.xml", "<tls key='client.key' certificate='client.pem' authority='hashed' mode='valid-cert'/>");
    EXPECT_EQ(client_handshake(server.port(), "hashed.xml"), 1);
    // A directory without the server's authority does not verify it.
    std::filesystem::create_directory("empty");
    write_file("empty.xml", "<tls key='client.key' certificate='client.pem' authority='empty' mode='valid-cert'/>");
    // The valid-cert level needs a verified chain, so an empty directory gives a refusal although
    // the client's own files are in order.
    EXPECT_EQ(client_handshake(server.port(), "empty.xml"), 0);
}

// The first half relies on file names in the current directory, the second on the passphrase from
// the tool settings.
TEST_F(tls_handshake_test, SettingsDefaultToTheFixedFileNamesAndTheSettingsPassphrase)
{
    server_identity("server", {.common_name = "server", .dns_names = {"localhost"}}, &authority);
    openssl_server server({"-cert", "server.pem", "-key", "server.key", "-rev"});
    // The server must have loaded its certificate by now, because server.pem is replaced below.
    ASSERT_TRUE(server.ready());
    // A missing configuration file names no files: the defaults in the current directory apply.
    std::filesystem::copy_file("ca.pem", "calist.pem");
    // The client's certificate takes the default certificate name root.pem, and its key the
    // default key name server.pem.
    std::filesystem::copy_file("client.pem", "root.pem");
    // The name is freed first, because copy_file fails when the target exists.
    std::filesystem::remove("server.pem");
    std::filesystem::copy_file("client.key", "server.pem");
    tls_configuration* missing = tls_configuration_load("missing.xml");
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->option, tls_option_accept_invalid);
    EXPECT_EQ(client_handshake(server.port(), "missing.xml"), 1);
    // After the handshake the settings hold the default names themselves, filled in where the
    // configuration named nothing.
    EXPECT_STREQ(tls_security.key_file, "server.pem");
    EXPECT_STREQ(tls_security.certificate_file, "root.pem");
    EXPECT_STREQ(tls_security.authority_file, "calist.pem");
    EXPECT_EQ(tls_security.passphrase, nullptr);

    // An encrypted key opens with the settings passphrase when the configuration names none.
    tls_drop_settings();
    // The same client key is stored encrypted, so it still matches client.pem once opened.
    ASSERT_EQ(run_program({"openssl", "pkey", "-in", "client.key", "-out", "locked.key", "-aes256", "-passout",
                           "pass:tenacious"}),
              0);
    write_file("locked.xml", "<tls key='locked.key' certificate='client.pem' passphrase='' authority='ca.pem'/>");
    // No passphrase is known from either source yet, so the key cannot be opened and the context
    // fails.
    EXPECT_EQ(client_handshake(server.port(), "locked.xml"), 0);
    tool_settings.tls_passphrase = "tenacious";
    // Both the cached configuration and the applied settings come from the failed try. They are
    // dropped so that the second one starts from the file again, with the passphrase now set.
    tls_configuration_purge();
    tls_drop_settings();
    EXPECT_EQ(client_handshake(server.port(), "locked.xml"), 1);
}

// Each case breaks one step of the context build, and the log, the console and the callback count
// together show which one it was.
TEST_F(tls_handshake_test, FailedContextBuildsReportTheirStepAndCallTheFailureCallback)
{
    // Its key has the right form but belongs to another certificate.
    test_identity stray = issue_certificate({.common_name = "stray"}, &authority);
    stray.write("stray.pem", "stray.key");
    // A key of another type than the client's takes a different way through OpenSSL: it does not
    // collide with the loaded certificate, so loading it succeeds.
    test_identity rsa = issue_certificate({.common_name = "rsa", .rsa_2048 = true}, &authority);
    rsa.write("rsa.pem", "rsa.key");
    struct build_case {
        const char* configuration;
        const char* report;   // expected in the log, or empty
        const char* console;  // expected on standard output, or empty
        int callbacks;
    };
    // The stray key is refused while it is loaded, because OpenSSL compares it with the
    // certificate of the same type already in the context. The RSA key passes that step and is
    // caught only by the later comparison of key and certificate, which prints to the console and
    // makes no callback. The engine case prints the part of the key name before the colon, pkcs11.
    const build_case cases[] = {
        {"<tls key='client.key' certificate='none.pem' authority='ca.pem'/>", "SSL ERR(SSL_use_certificate_chain_file)",
         "", 1},
        {"<tls key='none.key' certificate='client.pem' authority='ca.pem'/>", "SSL ERR(SSL_CTX_use_PrivateKey_file)", "",
         1},
        {"<tls key='stray.key' certificate='client.pem' authority='ca.pem'/>", "SSL ERR(SSL_CTX_use_PrivateKey_file)",
         "", 1},
        {"<tls key='rsa.key' certificate='client.pem' authority='ca.pem'/>", "",
         "Private key does not match the public certificate\n", 0},
        {"<tls key='pkcs11:object=client' certificate='client.pem' authority='ca.pem' mode='engine'/>",
         "SSL ERR(invalid engine)", "engine: pkcs11\n", 1},
    };
    installation_settings.debug = 1;
    log_mode = log_mode_file;
    int index = 0;
    for (const build_case& entry : cases) {
        SCOPED_TRACE(entry.configuration);
        std::string file = "build" + std::to_string(index++) + ".xml";
        write_file(file, entry.configuration);
        // The log is removed so that a report from the case before cannot satisfy the search.
        std::filesystem::remove("ozu.log");
        // Names from the previous case would otherwise remain in the settings.
        tls_drop_settings();
        int callbacks = 0;
        connection link = {};
        // The socket is never connected: the context is built before anything is sent, so each
        // case fails without a server.
        link.socket = socket_create(AF_INET, SOCK_STREAM, 0);
        // The counter reaches the callback through user, since a lambda turned into a plain
        // function pointer can capture nothing.
        link.user = &callbacks;
        link.on_failure = [](void* user) { ++*static_cast<int*>(user); };
        tls_configuration* configuration = tls_configuration_load(file.c_str());
        tls_configuration_apply(configuration);
        // The capture begins after loading, so it holds only what the handshake itself prints.
        capture_console();
        EXPECT_EQ(tls_client_handshake(&link, configuration->option, "localhost"), 0);
        std::string console = captured_console();
        // The connection is closed after a failed handshake too, which releases the socket.
        connection_close(&link, 1);
        EXPECT_EQ(callbacks, entry.callbacks);
        std::string log = read_file("ozu.log");
        // An empty text means nothing particular is expected there, not that the output must be
        // empty.
        if (*entry.report != 0) {
            EXPECT_NE(log.find(entry.report), std::string::npos) << log;
        }
        // This line is logged in every case, also where no OpenSSL error is reported.
        EXPECT_NE(log.find("tls_client_handshake failed"), std::string::npos);
        if (*entry.console != 0) {
            EXPECT_NE(console.find(entry.console), std::string::npos) << console;
        }
    }
}

// No network is used: the peer's address is written into the connection by hand, and a failed file
// load supplies the errors.
TEST_F(tls_handshake_test, ReportsNameThePeerAndEmptyTheErrorQueue)
{
    log_mode = log_mode_file;
    connection link = {};
    auto* address = reinterpret_cast<sockaddr_in*>(&link.peer);
    address->sin_family = AF_INET;
    address->sin_port = htons(4433);
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SSL_CTX* context = SSL_CTX_new(TLS_method());
    // Loading a file that does not exist fails and leaves entries in this thread's OpenSSL error
    // queue.
    EXPECT_EQ(SSL_CTX_use_certificate_file(context, "missing.pem", SSL_FILETYPE_PEM), 0);
    // The queue belongs to the thread and not to the context, so the errors outlast it.
    SSL_CTX_free(context);
    ASSERT_NE(ERR_peek_error(), 0UL);
    int reported = tls_report_errors("label", &link);
    // How many entries one failure leaves is up to OpenSSL, so the test asks for at least one and
    // compares the exact number with the log below.
    EXPECT_GE(reported, 1);
    EXPECT_EQ(ERR_peek_error(), 0UL);
    std::string log = read_file("ozu.log");
    EXPECT_NE(log.find(":TLS REMOTE:127.0.0.1:4433\n"), std::string::npos) << log;
    std::size_t lines = 0;
    // Every search resumes one character behind the last hit, so each report is counted once.
    for (std::size_t at = log.find("SSL ERR(label) : "); at != std::string::npos;
         at = log.find("SSL ERR(label) : ", at + 1))
        lines++;
    EXPECT_EQ(lines, static_cast<std::size_t>(reported));
    // The first call emptied the queue, so there is nothing to report now, and a null connection
    // is accepted.
    EXPECT_EQ(tls_report_errors("label", nullptr), 0);
}

// The order traced, quiet, traced matters: the second run shows that a context without the bit
// switches tracing off, the third that it can be switched on again.
TEST_F(tls_handshake_test, TheDebugBitTracesLaterHandshakesUntilAContextWithoutIt)
{
    server_identity("server", {.common_name = "server", .dns_names = {"localhost"}}, &authority);
    openssl_server server({"-cert", "server.pem", "-key", "server.key", "-rev"});
    ASSERT_TRUE(server.ready());
    const std::string tracing = client_configuration("debug.xml", "valid-cert debug");
    const std::string quiet = client_configuration("quiet.xml", "valid-cert");
    // The reference is bound to tracing or quiet, which both outlive the loop.
    struct trace_case {
        const std::string& file;
        bool traced;
    };
    for (const trace_case& entry : {trace_case{tracing, true}, trace_case{quiet, false}, trace_case{tracing, true}}) {
        capture_console();
        EXPECT_EQ(client_handshake(server.port(), entry.file), 1);
        std::string console = captured_console();
        // The switch is process-wide and still holds the last context's state after the connection
        // is closed.
        EXPECT_EQ(tls_debug != 0, entry.traced);
        // Comparing the search result with traced checks both directions at once: the line must
        // appear with the bit and must be absent without it.
        EXPECT_EQ(console.find("SSL_connect(pid=") != std::string::npos, entry.traced) << console;
        EXPECT_EQ(console.find("tls_check_certificate(localhost)\n") != std::string::npos, entry.traced) << console;
        EXPECT_EQ(console.find("depth=0:/O=Ostrel tests/CN=server\n") != std::string::npos, entry.traced) << console;
        // The success line belongs to the debug flag alone.
        EXPECT_EQ(console.find("handshake OK"), std::string::npos);
    }
}

// The caller can tell a finished conversation from a broken one by the last read alone.
TEST_F(tls_handshake_test, AnOrderlyCloseReadsZeroAndAnAbruptOneMinusOne)
{
    server_identity("server", {.common_name = "server", .dns_names = {"localhost"}}, &authority);
    client_configuration("client.xml", "valid-cert");
    for (bool orderly : {true, false}) {
        SCOPED_TRACE(orderly ? "orderly" : "abrupt");
        // Held by pointer so that the abrupt case can destroy the server while the connection is
        // still open.
        auto server = std::make_unique<openssl_server>(
            std::vector<std::string>{"-cert", "server.pem", "-key", "server.key", "-rev"});
        ASSERT_TRUE(server->ready());
        connection link = {};
        link.socket = socket_create(AF_INET, SOCK_STREAM, 0);
        limit_waits(link.socket);
        // The steps of client_handshake are repeated here by hand, because that helper closes its
        // connection before returning and the end must be read from an open one.
        ASSERT_EQ(socket_connect(link.socket, "localhost", server->port()), 0);
        tls_configuration* configuration = tls_configuration_load("client.xml");
        tls_configuration_apply(configuration);
        link.host = "localhost";
        ASSERT_EQ(tls_client_handshake(&link, configuration->option, "localhost"), 1);
        // In -rev mode s_server takes the line CLOSE as a request to end the connection properly,
        // with the TLS closing message. Destroying the server instead cuts the connection without
        // that message.
        if (orderly)
            EXPECT_EQ(connection_write(&link, "CLOSE\n", 6), 6);
        else
            server.reset();
        char buffer[256];
        int last = 0;
        // Data still under way is read and discarded; only the value that ends the loop matters.
        while ((last = connection_read(&link, buffer, sizeof buffer)) > 0) {
        }
        EXPECT_EQ(last, orderly ? 0 : -1);
        connection_close(&link, 1);
        // Closing also sets the pointers to null, so the connection holds no dangling TLS objects
        // afterwards.
        EXPECT_EQ(link.client, nullptr);
        EXPECT_EQ(link.context, nullptr);
    }
}

}  // namespace
