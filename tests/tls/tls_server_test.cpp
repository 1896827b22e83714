// The server half of the handshake on an accepted connection, with openssl s_client as the peer:
// client certificates required, requested, self-signed, foreign, expired or missing, the alerts of
// those refused, the protocol answered and the authorities named, and data both ways afterwards.
#include "tests/tls/tls_fixture.h"

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

struct server_outcome {
    int handshake = -1;
    std::string received;  // what the client sent, read through the connection
    std::string client_output;
};

class tls_server_test : public tls_fixture {
  protected:
    void SetUp() override
    {
        tls_fixture::SetUp();
        server_identity("server", {.common_name = "server", .dns_names = {"localhost"}}, &authority);
        write_file("server.xml", "<tls key='server.key' certificate='server.pem' authority='ca.pem'/>");
        write_file("both.xml", "<tls key='server.key' certificate='server.pem' authority='authority.pem'/>");
    }

    // Accepts one s_client connection (ARGS added to its command line), runs the server handshake with
    // bits and, when it succeeds, reads the client's line and answers "pong".
    server_outcome serve_one(std::uint32_t bits, const std::vector<std::string>& arguments,
                             const char* configuration = "server.xml")
    {
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener, 4);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        std::string directory = "client" + std::to_string(clients++);
        std::filesystem::create_directory(directory);
        std::vector<std::string> words = {"client", directory, std::to_string(ntohs(address.sin_port)), "ping\n",
                                          "-ign_eof"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        server_outcome outcome;
        {
            peer_process peer("tls_openssl_peer.py", words);
            pollfd waiting = {listener, POLLIN, 0};
            if (poll(&waiting, 1, 30000) != 1) {
                ADD_FAILURE() << "s_client did not connect";
                ::close(listener);
                return outcome;
            }
            connection link = {};
            link.socket = ::accept(listener, nullptr, nullptr);
            limit_waits(link.socket);
            tls_configuration_apply(tls_configuration_load(configuration));
            outcome.handshake = tls_server_handshake(&link, bits);
            if (outcome.handshake == 1) {
                char buffer[64];
                while (outcome.received.find('\n') == std::string::npos) {
                    int got = connection_read(&link, buffer, sizeof buffer);
                    if (got <= 0) break;
                    outcome.received.append(buffer, static_cast<std::size_t>(got));
                }
                EXPECT_EQ(connection_write(&link, "pong\n", 5), 5);
            }
            connection_close(&link, 1);
            EXPECT_EQ(link.server, nullptr);
            EXPECT_EQ(link.context, nullptr);
            for (int wait = 0; wait < 300 && !file_exists(directory + "/client.status"); wait++)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            outcome.client_output = read_file(directory + "/client.out");
        }
        ::close(listener);
        return outcome;
    }
    int clients = 0;
};

TEST_F(tls_server_test, ClientCertificatesAreCheckedByTheLevel)
{
    test_identity lone = issue_certificate({.common_name = "lone"}, nullptr);
    lone.write("lone.pem", "lone.key");
    test_identity foreign = issue_certificate({.common_name = "foreign"}, &other_authority);
    foreign.write("foreign.pem", "foreign.key");
    test_identity expired =
        issue_certificate({.common_name = "expired", .valid_from_days = -10, .valid_to_days = -1}, &authority);
    expired.write("expired.pem", "expired.key");
    const std::vector<std::string> with_client = {"-cert", "client.pem", "-key", "client.key"};
    const std::vector<std::string> with_lone = {"-cert", "lone.pem", "-key", "lone.key"};
    const std::vector<std::string> with_foreign = {"-cert", "foreign.pem", "-key", "foreign.key"};
    const std::vector<std::string> with_expired = {"-cert", "expired.pem", "-key", "expired.key"};
    struct client_case {
        const char* name;
        std::uint32_t bits;
        std::vector<std::string> arguments;
        int handshake;
        const char* alert;  // what the client is told inside the handshake when it is refused there
        const char* configuration = "server.xml";
    };
    const client_case cases[] = {
        {"no certificate asked for", tls_option_accept_invalid, {}, 1, nullptr},
        {"requested, none sent", tls_option_valid_certificate, {}, 1, nullptr},
        {"requested and sent", tls_option_valid_certificate, with_client, 1, nullptr},
        {"required, none sent", tls_option_valid_certificate | tls_option_require_peer, {}, 0, "certificate required"},
        {"required and sent", tls_option_valid_certificate | tls_option_require_peer, with_client, 1, nullptr},
        {"same authority required", tls_option_same_ca, with_client, 1, nullptr},
        // Trusted, but not issued by the authority of the server's own certificate.
        {"another trusted authority at same-ca", tls_option_same_ca, with_foreign, 0, "bad certificate", "both.xml"},
        // Never asked for, so a required certificate is missing after the handshake.
        {"required at accept-invalid", tls_option_accept_invalid | tls_option_require_peer, with_client, 0, nullptr},
        {"self-signed at valid-cert", tls_option_valid_certificate, with_lone, 0, "unknown ca"},
        {"another authority at valid-cert", tls_option_valid_certificate, with_foreign, 0, "unknown ca"},
        {"expired at self-signed", tls_option_self_signed, with_expired, 0, "certificate expired"},
        {"self-signed at self-signed", tls_option_self_signed, with_lone, 1, nullptr},
        {"self-signed with internal", tls_option_valid_certificate | tls_option_internal, with_lone, 1, nullptr},
    };
    for (const client_case& entry : cases) {
        SCOPED_TRACE(entry.name);
        server_outcome outcome = serve_one(entry.bits, entry.arguments, entry.configuration);
        EXPECT_EQ(outcome.handshake, entry.handshake) << outcome.client_output;
        if (entry.handshake == 1) {
            EXPECT_EQ(outcome.received, "ping\n");
            EXPECT_NE(outcome.client_output.find("pong"), std::string::npos) << outcome.client_output;
        }
        if (entry.alert != nullptr) {
            EXPECT_NE(outcome.client_output.find(std::string("alert ") + entry.alert), std::string::npos)
                << outcome.client_output;
        }
    }
}

// The handshake answers http/1.1 to a client that offers it and refuses one that offers only what the
// server does not speak; a request for a client certificate names the trusted authority.
TEST_F(tls_server_test, TheProtocolIsAnsweredAndTheAuthoritiesNamed)
{
    server_outcome offered = serve_one(tls_option_valid_certificate, {"-alpn", "h2,http/1.1"});
    EXPECT_EQ(offered.handshake, 1);
    EXPECT_NE(offered.client_output.find("ALPN protocol: http/1.1"), std::string::npos) << offered.client_output;
    EXPECT_NE(offered.client_output.find(
                  "Acceptable client certificate CA names\nO = Ostrel tests, CN = Ostrel test authority\n"),
              std::string::npos)
        << offered.client_output;

    server_outcome other = serve_one(tls_option_accept_invalid, {"-alpn", "h2"});
    EXPECT_EQ(other.handshake, 0);
    EXPECT_NE(other.client_output.find("alert no application protocol"), std::string::npos) << other.client_output;
}

}  // namespace
