// HTTPS requests through the client against a Python ssl server on loopback, configured the way the
// installer writes its configuration: a trusted authority file, host names checked. A large body
// arrives byte for byte, redirections stay on TLS and offer http/1.1, and a refused handshake sends
// no request at all.
#include "rest/rest.h"
#include "tests/tls/tls_fixture.h"

#include <cstdint>
#include <filesystem>
#include <fstream>

namespace {

constexpr const char* agent = "QXTW10a";
constexpr unsigned installer_bits = 13;

class tls_https_test : public tls_fixture {
  protected:
    void SetUp() override
    {
        tls_fixture::SetUp();
        std::filesystem::create_directory("rest");
        std::filesystem::create_directory("site");
        write_file("site/small.txt", "small body\n");
        // The installer's line, at the level that checks the chain and the host name.
        write_installer_configuration("tls.xml", "client.key", "client.pem", "ca.pem",
                                      installer_bits | tls_option_valid_certificate);
    }
    // Full paths: the peer may run elsewhere than the test (under Wine, on the Linux side).
    static std::string here(const std::string& name) { return (std::filesystem::current_path() / name).string(); }
    std::string site_path() const { return here("site"); }
    static std::string url(unsigned port, const std::string& path)
    {
        return "https://localhost:" + std::to_string(port) + path;
    }
};

// A pseudo-random file of length bytes, written a block at a time.
void write_large_file(const std::string& path, std::size_t length)
{
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint32_t> block(1 << 16);
    std::uint32_t state = 2463534242U;
    for (std::size_t written = 0; written < length; written += block.size() * 4) {
        for (std::uint32_t& word : block) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            word = state;
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min(block.size() * 4, length - written)));
    }
}

TEST_F(tls_https_test, ALargeBodyArrivesExactlyOverTheInstallersConfiguration)
{
    server_identity("server", {.common_name = "server", .dns_names = {"localhost"}}, &authority);
    const std::size_t length = 64u << 20;
    write_large_file("site/large.bin", length);
    peer_process peer("tls_https_peer.py", {site_path(), here("server.pem"), here("server.key")});
    ASSERT_EQ(peer.first_line().rfind("ready ", 0), 0U);
    unsigned port = static_cast<unsigned>(std::stoul(peer.first_line().substr(6)));
    rest_response* response = rest_client_get_request(url(port, "/large.bin").c_str(), "tls.xml", agent, nullptr);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 200);
    ASSERT_NE(response->body, nullptr);
    EXPECT_EQ(std::filesystem::file_size(response->body), length);
    EXPECT_EQ(file_digest(response->body), file_digest("site/large.bin"));
    rest_drop_response(response);
}

TEST_F(tls_https_test, RedirectionsFromHttpsToHttpsAreFollowed)
{
    server_identity("server", {.common_name = "server", .dns_names = {"localhost"}}, &authority);
    peer_process peer("tls_https_peer.py", {site_path(), here("server.pem"), here("server.key")});
    ASSERT_EQ(peer.first_line().rfind("ready ", 0), 0U);
    unsigned port = static_cast<unsigned>(std::stoul(peer.first_line().substr(6)));
    std::string target = "https%3A%2F%2Flocalhost%3A" + std::to_string(port) + "%2Fsmall.txt";
    rest_response* response =
        rest_client_get_request(url(port, "/redirect?to=" + target).c_str(), "tls.xml", agent, nullptr);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 200);
    ASSERT_NE(response->body, nullptr);
    EXPECT_EQ(read_file(response->body), "small body\n");
    rest_drop_response(response);
    EXPECT_EQ(read_file("site/requests.log"), "GET /redirect?to=" + target + " HTTP/1.1\nGET /small.txt HTTP/1.1\n");
    // Each connection offered http/1.1, and the server agreed on it.
    EXPECT_EQ(read_file("site/protocols.log"), "http/1.1\nhttp/1.1\n");
}

TEST_F(tls_https_test, ARefusedHandshakeSendsNothingAndAnswersClientFailure)
{
    server_identity("elsewhere", {.common_name = "server", .dns_names = {"www.example"}}, &authority);
    peer_process peer("tls_https_peer.py", {site_path(), here("elsewhere.pem"), here("elsewhere.key")});
    ASSERT_EQ(peer.first_line().rfind("ready ", 0), 0U);
    unsigned port = static_cast<unsigned>(std::stoul(peer.first_line().substr(6)));
    rest_response* response = rest_client_get_request(url(port, "/small.txt").c_str(), "tls.xml", agent, nullptr);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, rest_status_client_failure);
    EXPECT_STREQ(response->reason, "Client Failure");
    rest_drop_response(response);
    EXPECT_FALSE(file_exists("site/requests.log"));

    // A peer that speaks no TLS at all sees a handshake, never the request.
    std::filesystem::create_directory("plain");
    peer_process plain("tls_https_peer.py", {here("plain"), "plain"});
    ASSERT_EQ(plain.first_line().rfind("ready ", 0), 0U);
    unsigned plain_port = static_cast<unsigned>(std::stoul(plain.first_line().substr(6)));
    response = rest_client_get_request(url(plain_port, "/small.txt").c_str(), "tls.xml", agent, nullptr);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, rest_status_client_failure);
    rest_drop_response(response);
    std::string seen = read_file("plain/plain.bin");
    ASSERT_GE(seen.size(), 2U);
    EXPECT_EQ(seen.substr(0, 2), std::string("\x16\x03"));
    EXPECT_EQ(seen.find("GET"), std::string::npos);
}

}  // namespace
