// The fixture the tls tests share: authorities and a client identity made for each test, and the
// reset of every piece of process-wide TLS state afterwards.
#include "tests/tls/tls_fixture.h"

#include "foundation/activity_log.h"
#include "foundation/diagnostics.h"
#include "foundation/installation_settings.h"
#include "foundation/tool_settings.h"

#include "platform/platform_socket.h"

// The scratch directory and the balance are members, so they exist before this runs: the relative
// names below fall inside the directory, and what is allocated here is counted.
void tls_fixture::SetUp()
{
    tool_settings.tls_accept_any_chain = "no";
    tool_settings.tls_passphrase.clear();
    authority = issue_certificate({.common_name = "Ostrel test authority", .authority = true}, nullptr);
    authority.write("ca.pem", "ca.key");
    other_authority = issue_certificate({.common_name = "Ostrel other authority", .authority = true}, nullptr);
    other_authority.write("other-ca.pem", "other-ca.key");
    // PEM files can be joined end to end, which makes one list trusting both authorities.
    write_file("authority.pem", read_file("ca.pem") + read_file("other-ca.pem"));
    // The first authority issues the client, so server certificates from the second differ from it
    // in issuer, the case the same-ca level turns on.
    client = issue_certificate({.common_name = "client"}, &authority);
    client.write("client.pem", "client.key");
}

// The settings and the cache are process-wide and would leak into the next test. Both must be
// emptied before the balance is read, since the blocks they hold count as unreleased.
void tls_fixture::TearDown()
{
    tls_configuration_purge();
    tls_drop_settings();
    installation_settings.debug = 0;
    installation_settings.verbose = 0;
    tls_debug = 0;
    log_mode = 0;
    log_set_file(nullptr);
    tool_settings.tls_accept_any_chain = "no";
    tool_settings.tls_passphrase.clear();
    EXPECT_EQ(balance.held(), 0);
}

test_identity tls_fixture::server_identity(const std::string& name, const certificate_plan& plan,
                                           const test_identity* issuer)
{
    test_identity made = issue_certificate(plan, issuer);
    made.write(name + ".pem", name + ".key");
    return made;
}

std::string tls_fixture::client_configuration(const std::string& file, const std::string& mode)
{
    // Each attribute is in double quotes and mode is inserted unescaped, so it must not contain a
    // double quote.
    write_file(file, "<tls key=\"client.key\" certificate=\"client.pem\" authority=\"authority.pem\" mode=\"" + mode +
                         "\"/>\n");
    return file;
}

void limit_waits(int socket)
{
    platform_socket_timeout(socket, SO_RCVTIMEO, 30);
    platform_socket_timeout(socket, SO_SNDTIMEO, 30);
}

// Every way out passes through connection_close, which keeps the allocation balance at zero even
// for a refused handshake.
int client_handshake(unsigned port, const std::string& configuration_file, const char* host)
{
    connection link = {};
    link.socket = socket_create(AF_INET, SOCK_STREAM, 0);
    limit_waits(link.socket);
    if (socket_connect(link.socket, host, port) != 0) {
        ADD_FAILURE() << "no connection to port " << port;
        connection_close(&link, 1);
        return -1;
    }
    tls_configuration* configuration = tls_configuration_load(configuration_file.c_str());
    // Applying copies no option bits into the handshake by itself; they are passed separately
    // below.
    tls_configuration_apply(configuration);
    link.host = host;
    int result = tls_client_handshake(&link, configuration->option, host);
    // With TLS 1.3 the client can finish before the server has judged its certificate, so a result
    // of 1 is confirmed by an exchange of data.
    if (result == 1) {
        EXPECT_EQ(connection_write(&link, "ostrel\n", 7), 7);
        std::string answer;
        char buffer[64];
        // The answer may arrive in pieces, so reading goes on to the line end; an end of the
        // connection or an error leaves it incomplete.
        while (answer.find('\n') == std::string::npos) {
            int got = connection_read(&link, buffer, sizeof buffer);
            if (got <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        // "ostrel" reversed is "lertso", with the line end kept last. Anything else turns the
        // result into 2.
        if (answer != "lertso\n") result = 2;
    }
    connection_close(&link, 1);
    return result;
}
