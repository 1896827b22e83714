// The TLS material of a working directory: the tool's key, certificate, chain and full chain written
// from PEM line tables, and the one-line TLS configuration that names them with the authorities the
// service's and depot's certificates must chain to. The key and certificate come from the settings;
// without them a fresh pair is made in memory once per run, so no private key ships with the tool.
#include "installer/working_directory.h"

#include "foundation/bounded_text.h"
#include "foundation/file_handle.h"
#include "foundation/installation_settings.h"
#include "foundation/memory.h"
#include "foundation/steps.h"
#include "foundation/tool_settings.h"
#include "platform/platform.h"
#include "tls/tls.h"
#include "tls/tls_material.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

constexpr unsigned code_security = 500;
constexpr unsigned code_setting_missing = 22;  // the system's "invalid argument"
constexpr std::size_t pem_line_area = 4096;
// 0x0001, use-ssl and request-peer as always, and the valid-cert level: the peer's chain must lead to
// one of the trusted authorities.
constexpr unsigned tls_client_options = 13 + 0x10000;
constexpr int client_certificate_days = 2;

// The run's own PEM documents.
struct security_documents {
    std::string key;
    std::string certificate;
    std::string chain;
};

bool pem_ends_with_hyphen(const char* entry)
{
    std::size_t length = std::strlen(entry);
    return length > 0 && entry[length - 1] == '-';
}

bool pem_begins_with_hyphens(const char* entry) { return entry[0] == '-' && entry[1] == '-'; }

// Joins the words of a header or footer line, up to the one ending in a hyphen. False when the table
// ends first or the line does not fit.
bool pem_join_words(const char* const*& at, char (&line)[pem_line_area])
{
    if (*at == nullptr || !text_copy(line, sizeof line, *at)) return false;
    bool complete = pem_ends_with_hyphen(*at++);
    while (!complete) {
        if (*at == nullptr) return false;
        std::size_t used = std::strlen(line);
        if (!text_format(line + used, sizeof line - used, " %s", *at)) return false;
        complete = pem_ends_with_hyphen(*at++);
    }
    return true;
}

// Walks every block of the table, writing it when a file is given; false when the table is unusable.
bool pem_write_blocks(const char* const* lines, std::FILE* file)
{
    int blocks = 0;
    for (const char* const* at = lines + 1; *at != nullptr; blocks++) {
        char line[pem_line_area];
        if (!pem_join_words(at, line)) return false;
        if (file != nullptr) std::fprintf(file, "%s\n", line);
        for (; *at != nullptr && !pem_begins_with_hyphens(*at); at++)
            if (file != nullptr) std::fprintf(file, "%s\n", *at);
        if (!pem_join_words(at, line)) return false;
        if (file != nullptr) std::fprintf(file, "%s\n", line);
    }
    return blocks > 0;
}

// The entries of a PEM text's blocks: header words, base64 lines, footer words. Lines outside the
// blocks (comments some tools put before them) are left out; empty when there is no whole block.
std::vector<std::string> pem_entries(const std::string& pem)
{
    std::vector<std::string> entries;
    bool inside = false;
    std::size_t start = 0;
    while (start < pem.size()) {
        std::size_t end = pem.find('\n', start);
        if (end == std::string::npos) end = pem.size();
        std::string line = pem.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        bool begins = line.rfind("-----BEGIN ", 0) == 0;
        bool ends = line.rfind("-----END ", 0) == 0;
        if (!inside && !begins) continue;
        if (begins || ends) {
            for (std::size_t word = 0; word < line.size();) {
                std::size_t blank = line.find(' ', word);
                if (blank == std::string::npos) blank = line.size();
                if (blank > word) entries.push_back(line.substr(word, blank - word));
                word = blank + 1;
            }
            inside = begins;
        } else {
            entries.push_back(line);
        }
    }
    if (inside) entries.clear();  // a block without its footer
    return entries;
}

// Writes the documents as one file through its line table; the path, or null.
const char* pem_write_documents(const char* path, std::initializer_list<const std::string*> documents)
{
    std::vector<std::string> entries;
    for (const std::string* document : documents) {
        std::vector<std::string> block = pem_entries(*document);
        if (block.empty()) return nullptr;
        entries.insert(entries.end(), block.begin(), block.end());
    }
    std::vector<const char*> table = {path};
    for (const std::string& entry : entries)
        table.push_back(entry.c_str());
    table.push_back(nullptr);
    return write_pem_file(table.data());
}

bool security_read_file(const std::string& path, std::string* text)
{
    file_handle file(platform_open_file(path.c_str(), "r"));
    if (!file) return false;
    char block[4096];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, file.get())) > 0;)
        text->append(block, got);
    return std::ferror(file.get()) == 0;
}

// Moves an allocated text into a string.
bool security_take(char* text, std::string* into)
{
    if (text == nullptr) return false;
    *into = text;
    liberate(text);
    return true;
}

// The run's key and self-signed certificate, made once: the TLS configuration cache keeps the first
// configuration it read, so every working directory of the run must hold the same material.
const security_documents* security_generated()
{
    static security_documents made;
    if (!made.key.empty()) return &made;
    security_documents fresh;
    if (!security_take(tls_generate_key_pem(tls_key_rsa), &fresh.key)) return nullptr;
    tls_certificate_request request;
    request.subject_key_pem = fresh.key.c_str();
    request.common_name = "ostrel-install";
    request.start_days = -1;  // a client clock a little ahead of the server's must not matter
    request.days = client_certificate_days;
    if (!security_take(tls_make_certificate_pem(&request), &fresh.certificate)) return nullptr;
    fresh.chain = fresh.certificate;  // self-signed: its own issuer
    made = fresh;
    return &made;
}

// The documents to write; subject names the one that could not be had.
bool security_documents_for_run(security_documents* documents, const char** subject)
{
    const tool_settings_record& settings = tool_settings;
    if (settings.client_key_file.empty()) {
        const security_documents* made = security_generated();
        *subject = "private key";
        if (made == nullptr) return false;
        *documents = *made;
        return true;
    }
    *subject = "private key";
    if (!security_read_file(settings.client_key_file, &documents->key)) return false;
    *subject = "certificate";
    if (!security_read_file(settings.client_certificate_file, &documents->certificate)) return false;
    *subject = "chain";
    if (settings.client_chain_file.empty()) {
        documents->chain = documents->certificate;
        return true;
    }
    return security_read_file(settings.client_chain_file, &documents->chain);
}

// A fresh owner-only file in place of whatever had the name: the old file goes first, since a private
// file is only ever created new (so a link planted under the name is never followed).
std::FILE* security_replace_file(const char* path)
{
    platform_remove_file(path);
    return platform_create_private_file(path);
}

// A path the configuration line can carry: its attributes are quoted and entities are not decoded.
bool security_quotable(const std::string& path) { return path.find_first_of("'\"<>&") == std::string::npos; }

}  // namespace

unsigned require_setting(const char* key)
{
    const std::string* value = tool_settings_value(key);
    if (value != nullptr && !value->empty()) return 0;
    return install_error(code_setting_missing, key, "not set");
}

unsigned require_trusted_file(const char* key)
{
    if (unsigned code = require_setting(key)) return code;
    const std::string& path = *tool_settings_value(key);
    char detail[pem_line_area];
    file_handle file(platform_open_file(path.c_str(), "r"));
    bool others_write = false;
    bool others_read = false;
    if (!file || platform_file_reach(file.get(), &others_write, &others_read) != 0) {
        int error = errno;
        text_format(detail, sizeof detail, "%s cannot be read (%s)", path.c_str(), platform_error_text(error));
        return install_error(static_cast<unsigned>(error), key, detail);
    }
    if (!others_write) return 0;
    text_format(detail, sizeof detail, "%s writable by group or others", path.c_str());
    return install_error(code_setting_missing, key, detail);
}

namespace {

// No trust_file where the system keeps a store of trusted roots (Windows): the store is used.
bool security_system_authorities()
{
    return tool_settings.trust_file.empty() && *platform_default_trust_file() == 0;
}

}  // namespace

unsigned require_security_settings()
{
    const tool_settings_record& settings = tool_settings;
    if (!security_system_authorities())
        if (unsigned code = require_trusted_file("trust_file")) return code;
    bool own_identity = !settings.client_key_file.empty() || !settings.client_certificate_file.empty() ||
                        !settings.client_chain_file.empty();
    if (!own_identity) return 0;
    if (unsigned code = require_setting("client_key_file")) return code;
    return require_setting("client_certificate_file");
}

int prepare_security()
{
    installation_settings.tls_file = "security\\tls.xml";
    announce_step("preparing security");
    security_documents documents;
    const char* subject = nullptr;
    if (!security_documents_for_run(&documents, &subject))
        return static_cast<int>(install_error(code_security, subject, "creation"));
    const char* key = pem_write_documents("security/privkey.pem", {&documents.key});
    if (key == nullptr) return static_cast<int>(install_error(code_security, "private key", "creation"));
    const char* certificate = pem_write_documents("security/cert.pem", {&documents.certificate});
    if (certificate == nullptr) return static_cast<int>(install_error(code_security, "certificate", "creation"));
    if (pem_write_documents("security/chain.pem", {&documents.chain}) == nullptr)
        return static_cast<int>(install_error(code_security, "chain", "creation"));
    if (pem_write_documents("security/fullchain.pem", {&documents.certificate, &documents.chain}) == nullptr)
        return static_cast<int>(install_error(code_security, "full chain", "creation"));

    const std::string authority = security_system_authorities() ? tls_system_authorities : tool_settings.trust_file;
    if (!security_quotable(authority)) {
        std::fprintf(stderr, "ostrel-install: trust_file %s holds a quote, \"<\", \">\" or \"&\"\n", authority.c_str());
        return static_cast<int>(install_error(code_security, "tls", "creation"));
    }
    file_handle file(security_replace_file(installation_settings.tls_file));
    if (!file) return static_cast<int>(install_error(code_security, "tls", "creation"));
    std::fprintf(file.get(),
                 "<tls key='%s' certificate='%s' passphrase='' authority='%s' authenticate='' option='%u'/>\n", key,
                 certificate, authority.c_str(), tls_client_options);
    if (std::fflush(file.get()) != 0) return static_cast<int>(install_error(code_security, "tls", "creation"));
    return report_ok();
}

const char* write_pem_file(const char* const* lines)
{
    if (lines == nullptr || lines[0] == nullptr) return nullptr;
    // The whole table is checked first, so a cut table never leaves half a key file behind.
    if (!pem_write_blocks(lines, nullptr)) return nullptr;
    file_handle file(security_replace_file(lines[0]));
    if (!file) return nullptr;
    pem_write_blocks(lines, file.get());
    if (std::fflush(file.get()) != 0 || std::ferror(file.get()) != 0) return nullptr;
    return lines[0];
}
