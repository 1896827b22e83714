// Certificates for the tls tests, made in memory with the X509 interface so that every case a test
// needs (no SAN, a name with a zero byte, expired, self-signed) is a few lines of the test itself.
#include "tests/tls/tls_test_support.h"

#include "tests/support/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Shared by all certificates made in one process: the first gets 1, the next 2, and so on, so two
// certificates from the same issuer differ in their serial. It is not reset between tests.
long serial_number = 1;

// Makes the extension from OpenSSL's configuration text, such as "CA:FALSE". The context names
// both certificates because "hash" is computed from the subject's public key and "keyid:always" is
// read from the issuer, so both must be filled in first. X509_add_ext stores a copy, which is why
// the extension is freed here.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Builds the list entry by entry instead of from configuration text, so that a name keeps its
// exact bytes. Each set0 call passes the value to its entry and each push passes the entry to the
// list; X509_add1_ext_i2d only encodes the list, so it is freed with its entries at the end.
void add_dns_names(X509* certificate, const std::vector<std::string>& names)
{
    GENERAL_NAMES* list = sk_GENERAL_NAME_new_null();
    for (const std::string& name : names) {
        if (name.rfind("IP:", 0) == 0) {
            GENERAL_NAME* entry = GENERAL_NAME_new();
            GENERAL_NAME_set0_value(entry, GEN_IPADD, a2i_IPADDRESS(name.c_str() + 3));
            sk_GENERAL_NAME_push(list, entry);
            continue;
        }
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        // The length is given explicitly, so a zero byte inside the name does not cut it short.
        ASN1_STRING_set(text, name.data(), static_cast<int>(name.size()));
        GENERAL_NAME* entry = GENERAL_NAME_new();
        GENERAL_NAME_set0_value(entry, GEN_DNS, text);
        sk_GENERAL_NAME_push(list, entry);
    }
    X509_add1_ext_i2d(certificate, NID_subject_alt_name, list, 0, 0);
    sk_GENERAL_NAME_pop_free(list, GENERAL_NAME_free);
}

// A unique_ptr does not call its deleter for a null pointer, so fclose is not reached for a file
// that failed to open.
struct file_release {
    void operator()(FILE* file) const { std::fclose(file); }
};
using test_file = std::unique_ptr<FILE, file_release>;

}  // namespace

// The order matters: the public key is set before the extensions that hash it, the subject is
// complete before it is copied as issuer name, and the signature comes last because it covers all
// the rest.
test_identity issue_certificate(const certificate_plan& plan, const test_identity* issuer)
{
    test_identity made;
    made.key.reset(plan.rsa_2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
    made.certificate.reset(X509_new());
    X509* certificate = made.certificate.get();
    // The version field counts from zero, so 2 stands for X.509 version 3, the one that allows
    // extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial_number++);
    // Days become seconds relative to now: the default -1 gives -86400, a start one day ago. A
    // negative valid_to_days makes an expired certificate.
    X509_gmtime_adj(X509_getm_notBefore(certificate), plan.valid_from_days * 86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), plan.valid_to_days * 86400);
    X509_set_pubkey(certificate, made.key.get());
    X509_NAME* subject = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Ostrel tests"), -1,
                               -1, 0);
    if (!plan.common_name.empty())
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(plan.common_name.c_str()), -1, -1, 0);
    // A self-signed certificate is its own signer, so its subject is copied into its issuer name.
    X509* signer = issuer != nullptr ? issuer->certificate.get() : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(signer));
    add_extension(certificate, signer, NID_basic_constraints, plan.authority ? "critical,CA:TRUE" : "CA:FALSE");
    if (plan.authority) add_extension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(certificate, signer, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) add_extension(certificate, signer, NID_authority_key_identifier, "keyid:always");
    if (!plan.dns_names.empty()) add_dns_names(certificate, plan.dns_names);
    X509_sign(certificate, issuer != nullptr ? issuer->key.get() : made.key.get(), EVP_sha256());
    return made;
}

void test_identity::write(const std::string& certificate_file, const std::string& key_file) const
{
    test_file certificates(std::fopen(certificate_file.c_str(), "w"));
    PEM_write_X509(certificates.get(), certificate.get());
    test_file keys(std::fopen(key_file.c_str(), "w"));
    PEM_write_PrivateKey(keys.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
}

void test_identity::write_der(const std::string& certificate_file, const std::string& key_file) const
{
    // Binary mode matters on Windows, where text mode would turn each 0x0A byte of the DER data
    // into two bytes.
    test_file certificates(std::fopen(certificate_file.c_str(), "wb"));
    i2d_X509_fp(certificates.get(), certificate.get());
    test_file keys(std::fopen(key_file.c_str(), "wb"));
    i2d_PrivateKey_fp(keys.get(), key.get());
}

#ifndef _WIN32
// Starts the program without a shell, so spaces and quotes in an argument reach it unchanged.
int run_program(const std::vector<std::string>& arguments, const std::string& input_file,
                const std::string& output_file)
{
    // The copy gives execvp writable strings; the pointers in argv stay good because words is not
    // changed after they are taken.
    std::vector<std::string> words = arguments;
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        int input = open(input_file.empty() ? "/dev/null" : input_file.c_str(), O_RDONLY);
        dup2(input, STDIN_FILENO);
        if (!output_file.empty()) {
            int output = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(output, STDOUT_FILENO);
        }
        execvp(argv[0], argv.data());
        // Reached only when execvp fails, and the caller then receives 127. _exit leaves the
        // parent's exit handlers and copied stdio buffers alone.
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    // A program ended by a signal has no exit status and also answers -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

namespace {

std::vector<std::string> openssl_server_arguments(const std::vector<std::string>& arguments)
{
    std::vector<std::string> words = {"server", std::filesystem::current_path().string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}

}  // namespace

openssl_server::openssl_server(const std::vector<std::string>& arguments)
    : process_("tls_openssl_peer.py", openssl_server_arguments(arguments))
{
    const std::string& line = process_.first_line();
    // "ready 4433" gives port 4433, the 6 skipping "ready ". With another first line port_ stays 0
    // and ready() answers false.
    if (line.rfind("ready ", 0) == 0) port_ = static_cast<unsigned>(std::atoi(line.c_str() + 6));
}

// The values are inserted as they are between single quotes, so none of them may contain a single
// quote.
void write_installer_configuration(const std::string& file, const std::string& key, const std::string& certificate,
                                   const std::string& authority, unsigned option)
{
    write_file(file, "<tls key='" + key + "' certificate='" + certificate + "' passphrase='' authority='" + authority +
                         "' authenticate='' option='" + std::to_string(option) + "'/>\n");
}

std::string file_digest(const std::string& path)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    test_file file(std::fopen(path.c_str(), "rb"));
    std::vector<unsigned char> block(1 << 20);
    // Reads blocks of 1 MiB until nothing more comes. A file that did not open skips the loop,
    // which gives the digest of empty input.
    for (std::size_t got; file && (got = std::fread(block.data(), 1, block.size(), file.get())) > 0;)
        EVP_DigestUpdate(context, block.data(), got);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::string text;
    // Two digits and the closing zero: byte 10 becomes "0a", so a digest of 32 bytes gives 64
    // characters.
    char pair[3];
    for (unsigned at = 0; at < length; at++) {
        std::snprintf(pair, sizeof pair, "%02x", digest[at]);
        text += pair;
    }
    return text;
}
