// Tests of the service steps over TLS against a scripted HTTPS peer that records every byte that
// passed a handshake: login, package download with its signature, registration and version check;
// servers with a self-signed certificate, one from another authority or for another host name are
// refused and receive nothing; refused logins, depot failures, truncated and altered packages.
#include "foundation/installation_settings.h"
#include "foundation/memory.h"
#include "foundation/tool_settings.h"
#include "installer/service_steps.h"
#include "installer/working_directory.h"
#include "rest/rest.h"
#include "service/service.h"
#include "tests/service/service_test_support.h"
#include "tests/support/test_support.h"
#include "tls/tls_material.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct tls_steps : testing::Test {
    scratch_directory scratch;
    std::unique_ptr<test_certificates> certificates;
    std::string start;
    std::string depot_key;
    void SetUp() override
    {
        installation_settings = installation_settings_record{};
        tool_settings = tool_settings_record{};
        service_proxy = 0;
        certificates = std::make_unique<test_certificates>(scratch.path);
        depot_key = taken(tls_generate_key_pem(tls_key_ed25519));
        write_file(scratch.path + "/depot.key", depot_key);
        write_file(scratch.path + "/depot.pub", taken(tls_public_key_pem(depot_key.c_str())));
        tool_settings.trust_file = scratch.path + "/trust.pem";
        tool_settings.depot_user = "depotus";
        tool_settings.depot_password = "Secret123Word";
        tool_settings.depot_public_key_file = scratch.path + "/depot.pub";
        installation_settings_record& settings = installation_settings;
        settings.account = "acct";
        settings.key = "K&ey 1";
        settings.engine = "mysql";
        settings.hostname = "host1";
        settings.domain = "corp.example";
        fs::create_directory(scratch.path + "/start");
        start = scratch.path + "/start";
        fs::current_path(start);
        setenv("OSTREL_REGISTRY_ROOT", (scratch.path + "/registry").c_str(), 1);
    }
    void TearDown() override
    {
        fs::current_path(scratch.path);
        unsetenv("OSTREL_REGISTRY_ROOT");
        liberate(const_cast<char*>(installation_settings.authorization));
        installation_settings = installation_settings_record{};
        tool_settings = tool_settings_record{};
    }
    std::string signature_of(const std::string& content)
    {
        write_file(scratch.path + "/signed", content);
        write_file(scratch.path + "/depot.key", depot_key);
        tls_sign_file((scratch.path + "/depot.key").c_str(), (scratch.path + "/signed").c_str(),
                      (scratch.path + "/signed.sig").c_str());
        return read_file(scratch.path + "/signed.sig");
    }
    std::vector<std::string> start_entries() const { return directory_entries(start); }
};

TEST_F(tls_steps, package_fetched_with_login_credentials_and_signature)
{
    certificates->server("good", "localhost", "authority");
    tls_peer peer(scratch.path, "good");
    ASSERT_NE(peer.port, 0u);
    tool_settings.service_host = peer.host();
    tool_settings.depot_host = peer.host();
    std::string package = "{\"n\":\"wvorn64\",\"i\":1}";
    peer.respond(0, auth_answer("session 1"));
    peer.respond(1, http_ok(package));
    peer.respond(2, http_ok(signature_of(package)));
    capture_console();
    EXPECT_EQ(fetch_package(1000u), 0);
    EXPECT_EQ(captured_console(), "preparing security : OK\ncheck authorization : OK\nqxt1000 : OK\n");
    EXPECT_EQ(start_entries(), std::vector<std::string>{"vorn64mysql-win11.json"});
    EXPECT_EQ(read_file("vorn64mysql-win11.json"), package);
    EXPECT_EQ(peer.request_line(0), "GET /yst/api.php?action=login&user=acct&secret=K%26ey%201 HTTP/1.1");
    EXPECT_EQ(peer.request_line(1), "GET /ostrel/depot/current/vorn64mysql-win11.json HTTP/1.1");
    EXPECT_EQ(peer.request_line(2), "GET /ostrel/depot/current/vorn64mysql-win11.json.sig HTTP/1.1");
    for (int index : {1, 2})
        EXPECT_NE(peer.request(index).find("\r\nAuthorization: Basic ZGVwb3R1czpTZWNyZXQxMjNXb3Jk\r\n"),
                  std::string::npos);
    EXPECT_EQ(peer.count("refused"), 0);

    // Verbose: the move line names the downloaded file inside the working directory first.
    installation_settings.verbose = 1;
    peer.respond(3, auth_answer("session 2"));
    peer.respond(4, http_ok(package));
    peer.respond(5, http_ok(signature_of(package)));
    capture_console();
    EXPECT_EQ(fetch_package(1001u), 0);
    std::string shown = captured_console();
    std::size_t move = shown.find("move package qxt1001\\rest/");
    ASSERT_NE(move, std::string::npos) << shown;
    EXPECT_NE(shown.find(" to vorn64mysql-win11.json\n", move), std::string::npos);
}

TEST_F(tls_steps, servers_that_fail_verification_receive_nothing)
{
    certificates->server("good", "localhost", "authority");
    certificates->server("self", "localhost", "self");
    certificates->server("other", "localhost", "other");
    certificates->server("name", "other.example", "authority");
    tls_peer good(scratch.path, "good");
    ASSERT_NE(good.port, 0u);
    good.respond(0, auth_answer("session 1"));
    // Each refusal names the server and why its certificate was refused, as a TLS failure.
    const struct {
        const char* stem;
        const char* why;
    } cases[] = {
        {"self", "not trusted (self-signed certificate)"},
        {"other", "not trusted (unable to get local issuer certificate)"},
        {"name", "does not name localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem);
        tls_peer intruder(scratch.path, c.stem);
        ASSERT_NE(intruder.port, 0u);
        intruder.respond(0, auth_answer("session 1"));
        std::string line = "\ninstall:error:602:certificate:" + intruder.host() + " " + c.why + "\n";
        // As the service: the login (API key) never leaves.
        tool_settings.service_host = intruder.host();
        tool_settings.depot_host = intruder.host();
        capture_console();
        EXPECT_EQ(fetch_package(2000u), 2);
        EXPECT_EQ(without_self_signed_line(captured_console()), "preparing security : OK\n" + line);
        // As the depot behind a genuine service: the depot credentials never leave.
        tool_settings.service_host = good.host();
        capture_console();
        EXPECT_EQ(fetch_package(2001u), 602);
        EXPECT_EQ(without_self_signed_line(captured_console()),
                  "preparing security : OK\ncheck authorization : OK\n" + line);
        // As the service of the registration: the installation record never leaves.
        tool_settings.service_host = intruder.host();
        capture_console();
        EXPECT_EQ(register_package("install"), 602);
        EXPECT_EQ(without_self_signed_line(captured_console()), "preparing security : OK\n" + line);
        // The peer reports each refused handshake once its record is written: wait for the third.
        EXPECT_TRUE(intruder.wait_for("refused 2"));
        EXPECT_EQ(intruder.count("request"), 0);
        EXPECT_EQ(intruder.count("refused"), 3);
        EXPECT_TRUE(start_entries().empty());
    }
}

TEST_F(tls_steps, refusals_of_the_service_and_the_depot)
{
    certificates->server("good", "localhost", "authority");
    tls_peer peer(scratch.path, "good");
    ASSERT_NE(peer.port, 0u);
    tool_settings.service_host = peer.host();
    tool_settings.depot_host = peer.host();
    std::string package = "{\"n\":\"wvorn64\"}";
    struct refusal {
        std::vector<std::string> responses;
        int result;
        std::string line;
    };
    const refusal cases[] = {
        {{auth_answer("forbidden: wrong key")}, 2,
         "preparing security : OK\n\ninstall:error:403:authorization:forbidden: wrong key\n"},
        {{http_ok("{\"auth\":{}}", "application/json")}, 2,
         "preparing security : OK\n\ninstall:error:403:authorization:failure\n"},
        {{auth_answer("ok"), "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"}, 401,
         "preparing security : OK\ncheck authorization : OK\n\ninstall:error:401:package:http\n"},
        {{auth_answer("ok"), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, 404,
         "preparing security : OK\ncheck authorization : OK\n\ninstall:error:404:package:http\n"},
        // Altered after it was signed.
        {{auth_answer("ok"), http_ok(package + " "), http_ok(signature_of(package))}, 500,
         "preparing security : OK\ncheck authorization : OK\n\ninstall:error:500:package:signature\n"},
        {{auth_answer("ok"), http_ok(package), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, 500,
         "preparing security : OK\ncheck authorization : OK\n\ninstall:error:500:package:signature\n"},
    };
    int index = 0;
    unsigned stamp = 3000;
    for (const refusal& c : cases) {
        SCOPED_TRACE(stamp);
        for (const std::string& response : c.responses)
            peer.respond(index++, response);
        // The last script of the peer would serve any further request: none may come.
        peer.respond(index, "HTTP/1.1 500 Unexpected\r\nContent-Length: 0\r\n\r\n");
        capture_console();
        EXPECT_EQ(fetch_package(stamp++), c.result);
        EXPECT_EQ(captured_console(), c.line);
        EXPECT_TRUE(start_entries().empty());
        EXPECT_EQ(peer.count("request"), index);
    }
}

// --check shows the debug lines but keeps nothing: the bodies of a redirection and of the answer go,
// and so does the working directory with its key.
TEST_F(tls_steps, check_with_its_debug_lines_keeps_nothing)
{
    certificates->server("good", "localhost", "authority");
    tls_peer peer(scratch.path, "good");
    ASSERT_NE(peer.port, 0u);
    tool_settings.service_host = peer.host();
    installation_settings.restart = 0;
    installation_settings.verbose = 2;
    installation_settings.debug = 2;
    peer.respond(0, "HTTP/1.1 302 Found\r\nLocation: /yst/api.php?action=check&moved=1\r\nContent-Type: "
                    "text/html\r\nContent-Length: 5\r\n\r\nmoved");
    peer.respond(1, auth_answer("1.1.3"));
    capture_console();
    int result = check_for_update(7000u, 0);
    std::string shown = captured_console();
    installation_settings.debug = 0;
    EXPECT_EQ(result, 0) << shown;
    EXPECT_EQ(shown.find("install:error"), std::string::npos) << shown;
    EXPECT_TRUE(start_entries().empty());
    EXPECT_EQ(peer.count("request"), 2);
    liberate(const_cast<char*>(installation_settings.latest_version));
    installation_settings.latest_version = nullptr;
}

TEST_F(tls_steps, truncated_package_is_not_kept)
{
    certificates->server("good", "localhost", "authority");
    tls_peer peer(scratch.path, "good");
    ASSERT_NE(peer.port, 0u);
    tool_settings.service_host = peer.host();
    tool_settings.depot_host = peer.host();
    std::string package(200000, 'p');
    peer.respond(0, auth_answer("ok"));
    std::string whole = http_ok(package);
    peer.respond(1, whole.substr(0, whole.size() - 100000));
    peer.respond(2, http_ok(signature_of(package)));
    // The cut body is asked for again from its last byte; this peer answers with a whole other file
    // (the next answer it holds), and a body that was no package to begin with is not started over:
    // the download fails, with nothing kept.
    capture_console();
    EXPECT_EQ(fetch_package(4000u), 603);
    EXPECT_EQ(captured_console(), "preparing security : OK\ncheck authorization : OK\n\ninstall:error:603:package:http\n");
    EXPECT_TRUE(start_entries().empty());
    EXPECT_EQ(peer.count("request"), 3);
}

TEST_F(tls_steps, version_check_answers)
{
    certificates->server("good", "localhost", "authority");
    tls_peer peer(scratch.path, "good");
    ASSERT_NE(peer.port, 0u);
    tool_settings.service_host = peer.host();
    installation_settings.restart = 0;
    const struct {
        std::string response;
        int result;
        const char* line;
    } cases[] = {
        // Quiet form: the OK line names what the clean-up announced last, the working directory.
        {auth_answer("1.1.3"), 0, "qxt5001 : OK\n"},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, "\ninstall:error:404:version:control\n"},
        {http_ok("{\"other\":\"1.2\"}", "application/json"), 602, "\ninstall:error:602:incorrect:body\n"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 602, "\ninstall:error:602:no:body\n"},
    };
    int index = 0;
    for (const auto& c : cases) {
        peer.respond(index++, c.response);
        capture_console();
        EXPECT_EQ(check_for_update(5000u + index, 0), c.result) << index;
        // The record keeps the answer for the rest of a run; each check here is a run of its own.
        liberate(const_cast<char*>(installation_settings.latest_version));
        installation_settings.latest_version = nullptr;
        EXPECT_EQ(captured_console(), std::string("preparing security : OK\n") + c.line) << index;
        EXPECT_TRUE(start_entries().empty());
    }
    EXPECT_EQ(peer.request_line(0),
              "GET /yst/api.php?action=check&account=acct&product=ostrel&version=1.1.3&stamp=21%2F06%2F2025 HTTP/1.1");
    // Nobody listening: the client's made-up 602.
    tool_settings.service_host = "127.0.0.1:1";
    capture_console();
    EXPECT_EQ(check_for_update(5100u, 0), 602);
    EXPECT_EQ(captured_console(),
              "preparing security : OK\n\ninstall:error:602:connection:127.0.0.1:1 unreachable (Connection refused)\n");
}

}  // namespace

namespace {

// A proxy of tests/peers/rest_proxy_peer.py in a directory of its own: honest (a CONNECT tunnel) or,
// given a certificate stem, one that answers the tunnel itself with that certificate.
struct proxy_peer {
    std::string directory;
    std::unique_ptr<peer_process> process;
    unsigned port = 0;
    proxy_peer(const std::string& where, const std::string& stem) : directory(where + "/proxy-" + stem)
    {
        fs::create_directories(directory);
        std::vector<std::string> arguments = {directory};
        if (stem != "honest") arguments.insert(arguments.end(), {where + "/" + stem + ".crt", where + "/" + stem + ".key"});
        process = std::make_unique<peer_process>("rest_proxy_peer.py", arguments);
        const std::string& line = process->first_line();
        if (line.rfind("ready ", 0) == 0) port = static_cast<unsigned>(std::atoi(line.c_str() + 6));
    }
    // Everything the proxy saw, of every connection, once it has reported them done.
    std::string seen(int connections) const
    {
        for (int index = 0; index < connections; index++)
            if (process->next_line().empty()) return "(the proxy ended)";
        std::string all;
        for (const auto& entry : fs::directory_iterator(directory)) all += read_file(entry.path().string());
        return all;
    }
    std::vector<std::string> heads(int connections) const
    {
        std::vector<std::string> found;
        for (int index = 0; index < connections; index++) found.push_back(read_file(directory + "/request." + std::to_string(index)));
        return found;
    }
};

// Through an http proxy the exchanges with the service and the depot go through CONNECT tunnels: the
// proxy learns the origin's name and its own credentials, nothing else; the certificate is checked
// against the origin's name, so a proxy that answers with a certificate of its own is refused before
// anything is sent.
TEST_F(tls_steps, proxies_carry_tunnels_and_cannot_read_them)
{
    certificates->server("good", "localhost", "authority");
    certificates->server("inspector", "localhost", "self");
    tls_peer origin(scratch.path, "good");
    ASSERT_NE(origin.port, 0u);
    tool_settings.service_host = origin.host();
    tool_settings.depot_host = origin.host();
    std::string package = "{\"n\":\"wvorn64\",\"i\":1}";
    std::string connect = "CONNECT " + origin.host() + " HTTP/1.1\r\nHost: " + origin.host() +
                          "\r\nProxy-Authorization: Basic cHJveHk6cHc=\r\n\r\n";
    const struct {
        const char* stem;
        int result;
        std::string line;
        int connections;
    } cases[] = {
        {"honest", 0, "preparing security : OK\ncheck authorization : OK\nqxt6000 : OK\n", 3},
        {"inspector", 2,
         "preparing security : OK\n\ninstall:error:602:certificate:" + origin.host() +
             " not trusted (self-signed certificate)\n",
         1},
    };
    int served = 0;
    unsigned stamp = 6000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem);
        proxy_peer proxy(scratch.path, c.stem);
        ASSERT_NE(proxy.port, 0u);
        rest_set_proxy(("http://proxy:pw@127.0.0.1:" + std::to_string(proxy.port)).c_str());
        origin.respond(served, auth_answer("session 1"));
        origin.respond(served + 1, http_ok(package));
        origin.respond(served + 2, http_ok(signature_of(package)));
        capture_console();
        EXPECT_EQ(fetch_package(stamp++), c.result);
        rest_set_proxy(nullptr);
        EXPECT_EQ(without_self_signed_line(captured_console()), c.line);
        EXPECT_EQ(proxy.heads(c.connections), std::vector<std::string>(c.connections, connect));
        std::string seen = proxy.seen(c.connections);
        for (const char* secret : {"K%26ey%201", "K&ey 1", "ZGVwb3R1czpTZWNyZXQxMjNXb3Jk", "Secret123Word", "acct",
                                   "/yst/api.php", "vorn64"})
            EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
        if (c.result == 0) {
            // The origin got ordinary requests: its own name, the path alone, no proxy credentials.
            EXPECT_EQ(origin.request_line(served + 1), "GET /ostrel/depot/current/vorn64mysql-win11.json HTTP/1.1");
            EXPECT_EQ(origin.request(served).find("Proxy-Authorization"), std::string::npos);
            served += 3;
        }
        for (const std::string& name : start_entries()) fs::remove(start + "/" + name);
    }
    EXPECT_EQ(origin.count("request"), served);
}

}  // namespace
