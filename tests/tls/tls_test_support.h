// Helpers of the tls tests: certificates and keys made at test time with the X509 interface, the
// openssl command line run from an argument vector, and TLS configuration files.
#pragma once

#include "tests/support/peer_process.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>
#include <vector>

struct test_key_release {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct test_certificate_release {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

// What a certificate says about itself. DNS names may hold zero bytes; "IP:" and an address makes an
// IP address entry; without any, and with
// no_san, the certificate has no subject-alternative-name extension.
struct certificate_plan {
    std::string common_name = {};
    std::vector<std::string> dns_names = {};
    bool authority = false;
    long valid_from_days = -1;  // relative to now
    long valid_to_days = 30;
    bool rsa_2048 = false;  // else an EC P-256 key, which is quicker to make
};

struct test_identity {
    std::unique_ptr<EVP_PKEY, test_key_release> key;
    std::unique_ptr<X509, test_certificate_release> certificate;
    // The certificate and the key as PEM files, or as DER files.
    void write(const std::string& certificate_file, const std::string& key_file) const;
    void write_der(const std::string& certificate_file, const std::string& key_file) const;
};

// Signed by issuer, or self-signed when issuer is null.
test_identity issue_certificate(const certificate_plan& plan, const test_identity* issuer);

// Runs a program found on PATH with its input from input_file and its output to output_file (when
// given); answers its exit status, or -1 when it could not run. Linux only: a Windows test under Wine
// cannot start a Linux program.
int run_program(const std::vector<std::string>& arguments, const std::string& input_file = "",
                const std::string& output_file = "");

// "openssl s_server -accept PORT ARGS" run in the current directory; stopped on destruction.
class openssl_server {
  public:
    explicit openssl_server(const std::vector<std::string>& arguments);
    bool ready() const { return port_ != 0; }
    unsigned port() const { return port_; }

  private:
    peer_process process_;
    unsigned port_ = 0;
};

// A configuration file in the form the installer writes, with the given option bits.
void write_installer_configuration(const std::string& file, const std::string& key, const std::string& certificate,
                                   const std::string& authority, unsigned option);

// SHA-256 of a file's bytes as lower-case hexadecimal.
std::string file_digest(const std::string& path);
