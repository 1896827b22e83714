// Helpers of the service tests: answers as raw HTTP, certificates made for a test, and the scripted
// HTTPS peer that records every byte that passed its handshake.
#pragma once

#include "tests/support/peer_process.h"

#include <memory>
#include <string>
#include <vector>

// An allocated text as a string; the text is released.
std::string taken(char* text);

std::string http_ok(const std::string& body, const char* type = "application/octet-stream");
// A service answer: 200 with {"auth":"<text>"}.
std::string auth_answer(const std::string& text);
const std::string http_not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// The console without the TLS layer's own line about a refused self-signed certificate, which it
// prints whatever the debug setting.
std::string without_self_signed_line(std::string shown);

// The names in a directory, sorted.
std::vector<std::string> directory_entries(const std::string& directory);

// Certificates made for the test in a directory: an authority the tool trusts (trust.pem), and the
// server certificates of the cases.
struct test_certificates {
    std::string directory;
    std::string authority_pem;
    std::string authority_key;
    explicit test_certificates(const std::string& where);
    static std::string authority(const char* name, const std::string& key);
    // Writes stem.crt (the chain the server sends) and stem.key for host; issuer "self", "other" (an
    // authority of the same name with another key) or anything else for the trusted authority.
    void server(const std::string& stem, const char* host, const char* issuer) const;
};

// The HTTPS peer of tests/peers/tls_raw_peer.py with the certificate stem.crt and key stem.key of
// the directory: scripted answers and recorded requests in a directory of its own.
struct tls_peer {
    std::string directory;
    std::unique_ptr<peer_process> process;
    unsigned port = 0;
    tls_peer(const std::string& where, const std::string& stem);
    std::string host() const { return "localhost:" + std::to_string(port); }
    // The answer to the Nth connection that completes its handshake (the last one serves later ones).
    void respond(int index, const std::string& bytes) const;
    std::string request(int index) const;
    // How many files named stem.N there are from 0 on ("request", "refused").
    int count(const char* stem) const;
    std::string request_line(int index) const;
    // Reads the peer's event lines until this one ("refused 2", "served 0"); false when the peer ended.
    bool wait_for(const std::string& event) const;
};
