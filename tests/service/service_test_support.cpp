// Helpers of the service tests: answers as raw HTTP, certificates made for a test, and the scripted
// HTTPS peer.
#include "tests/service/service_test_support.h"

#include "foundation/memory.h"
#include "tests/support/test_support.h"
#include "tls/tls_material.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

std::string taken(char* text)
{
    std::string copy = text != nullptr ? text : "";
    liberate(text);
    return copy;
}

std::vector<std::string> directory_entries(const std::string& directory)
{
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        entries.push_back(entry.path().filename().string());
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::string http_ok(const std::string& body, const char* type)
{
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string without_self_signed_line(std::string shown)
{
    const std::string line = "ERROR: Self-signed cert not allowed (65549)\n";
    for (std::size_t at; (at = shown.find(line)) != std::string::npos;)
        shown.erase(at, line.size());
    return shown;
}

std::string auth_answer(const std::string& text)
{
    return http_ok("{\"auth\":\"" + text + "\"}", "application/json");
}

test_certificates::test_certificates(const std::string& where) : directory(where)
{
    authority_key = taken(tls_generate_key_pem(tls_key_ec));
    authority_pem = authority("Test service authority", authority_key);
    write_file(directory + "/trust.pem", authority_pem);
}

std::string test_certificates::authority(const char* name, const std::string& key)
{
    tls_certificate_request request;
    request.subject_key_pem = key.c_str();
    request.common_name = name;
    request.authority = 1;
    return taken(tls_make_certificate_pem(&request));
}

void test_certificates::server(const std::string& stem, const char* host, const char* issuer) const
{
    std::string key = taken(tls_generate_key_pem(tls_key_ec));
    const char* names[] = {host, nullptr};
    tls_certificate_request request;
    request.subject_key_pem = key.c_str();
    request.common_name = host;
    request.alt_names = names;
    std::string other_key;
    std::string other_pem;
    if (std::string(issuer) == "other") {
        other_key = taken(tls_generate_key_pem(tls_key_ec));
        other_pem = authority("Test service authority", other_key);  // same name, other key
        request.issuer_certificate_pem = other_pem.c_str();
        request.issuer_key_pem = other_key.c_str();
    } else if (std::string(issuer) != "self") {
        request.issuer_certificate_pem = authority_pem.c_str();
        request.issuer_key_pem = authority_key.c_str();
    }
    write_file(directory + "/" + stem + ".crt", taken(tls_make_certificate_pem(&request)));
    write_file(directory + "/" + stem + ".key", key);
}

tls_peer::tls_peer(const std::string& where, const std::string& stem) : directory(where + "/peer-" + stem)
{
    std::filesystem::create_directories(directory);
    process = std::make_unique<peer_process>(
        "tls_raw_peer.py",
        std::vector<std::string>{directory, where + "/" + stem + ".crt", where + "/" + stem + ".key"});
    const std::string& line = process->first_line();
    if (line.rfind("ready ", 0) == 0) port = static_cast<unsigned>(std::atoi(line.c_str() + 6));
}

void tls_peer::respond(int index, const std::string& bytes) const
{
    write_file(directory + "/response." + std::to_string(index), bytes);
}

std::string tls_peer::request(int index) const
{
    return read_file(directory + "/request." + std::to_string(index));
}

int tls_peer::count(const char* stem) const
{
    int found = 0;
    while (file_exists(directory + "/" + stem + "." + std::to_string(found)))
        found++;
    return found;
}

std::string tls_peer::request_line(int index) const
{
    std::string bytes = request(index);
    return bytes.substr(0, bytes.find("\r\n"));
}

bool tls_peer::wait_for(const std::string& event) const
{
    for (std::string line = process->next_line(); !line.empty(); line = process->next_line())
        if (line == event) return true;
    return false;
}
