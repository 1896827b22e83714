// Tests of the material made in memory and of file signatures, checked with the openssl command
// line as an independent judge.
#include "platform/platform.h"
#include "tests/support/test_support.h"
#include "tls/tls_material.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the openssl command line; its exit status.
int openssl(std::initializer_list<const char*> words, const char* output = "/dev/null")
{
    // The program name goes first, and a null pointer must close the list because platform_spawn
    // is given no count.
    std::vector<const char*> arguments{"openssl"};
    arguments.insert(arguments.end(), words);
    arguments.push_back(nullptr);
    return platform_spawn(arguments.data(), output, true);
}

// Copies a returned text and frees the original, so a test can compare it without leaving anything
// on the allocation balance. Null becomes an empty string, which the checks on the result then
// fail.
std::string taken(char* text)
{
    std::string copy = text != nullptr ? text : "";
    liberate(text);
    return copy;
}

TEST(tls_material, keys_of_each_kind_with_their_public_half)
{
    scratch_directory scratch;
    allocation_balance balance;
    const int kinds[] = {tls_key_rsa, tls_key_ec, tls_key_ed25519};
    for (int kind : kinds) {
        // A failed generation arrives as an empty string, so the search for the marker stops the
        // test before the key is used further.
        std::string key = taken(tls_generate_key_pem(kind));
        // The marker is put together so that the tree holds no text shaped like a key.
        ASSERT_NE(key.find(std::string("-----BEGIN ") + "PRIVATE KEY-----"), std::string::npos) << kind;
        std::string pub = taken(tls_public_key_pem(key.c_str()));
        ASSERT_NE(pub.find("-----BEGIN PUBLIC KEY-----"), std::string::npos) << kind;
        write_file("key.pem", key);
        // openssl derives the public half from the private key on its own. The comparison is byte
        // for byte, so the PEM layout must agree as well as the key.
        EXPECT_EQ(openssl({"pkey", "-in", "key.pem", "-pubout", "-out", "derived.pem"}), 0);
        EXPECT_EQ(read_file("derived.pem"), pub) << kind;
    }
    // Failing calls are compared with nullptr directly, as taken would turn null into an empty
    // text and hide the difference.
    EXPECT_EQ(tls_generate_key_pem(99), nullptr);
    EXPECT_EQ(tls_public_key_pem("not a key"), nullptr);
    EXPECT_EQ(balance.held(), 0);
}

TEST(tls_material, authority_signs_a_server_certificate_that_openssl_accepts)
{
    scratch_directory scratch;
    allocation_balance balance;
    // This key serves twice: it is the authority's own subject key here, and the issuer key that
    // signs the server certificates below.
    std::string authority_key = taken(tls_generate_key_pem(tls_key_ec));
    tls_certificate_request authority;
    authority.subject_key_pem = authority_key.c_str();
    authority.common_name = "Test authority";
    authority.authority = 1;
    std::string authority_pem = taken(tls_make_certificate_pem(&authority));
    ASSERT_FALSE(authority_pem.empty());

    std::string server_key = taken(tls_generate_key_pem(tls_key_rsa));
    // The null pointer ends the list. Host names and addresses go in together, and the two checks
    // with -verify_hostname and -verify_ip below need them sorted into DNS and IP address entries,
    // because openssl looks up an address among the latter only.
    const char* names[] = {"localhost", "127.0.0.1", "::1", nullptr};
    tls_certificate_request server;
    server.subject_key_pem = server_key.c_str();
    server.common_name = "localhost";
    server.alt_names = names;
    server.issuer_certificate_pem = authority_pem.c_str();
    server.issuer_key_pem = authority_key.c_str();
    std::string server_pem = taken(tls_make_certificate_pem(&server));
    ASSERT_FALSE(server_pem.empty());
    write_file("ca.pem", authority_pem);
    write_file("server.pem", server_pem);

    EXPECT_EQ(openssl({"verify", "-CAfile", "ca.pem", "-purpose", "sslserver", "server.pem"}), 0);
    EXPECT_EQ(openssl({"verify", "-CAfile", "ca.pem", "-verify_hostname", "localhost", "server.pem"}), 0);
    EXPECT_EQ(openssl({"verify", "-CAfile", "ca.pem", "-verify_ip", "127.0.0.1", "server.pem"}), 0);
    // Same chain and same file, with only the name changed, so the refusal comes from the host
    // name check.
    EXPECT_NE(openssl({"verify", "-CAfile", "ca.pem", "-verify_hostname", "other.example", "server.pem"}), 0);
    // A leaf is not an authority: nothing it signs is trusted.
    EXPECT_NE(openssl({"verify", "-CAfile", "server.pem", "server.pem"}), 0);

    // A name holding a comma or a second entry stays one DNS name.
    const char* odd[] = {"a.example,DNS:evil.example", nullptr};
    // The request is reused and changed field by field, so each later case keeps what earlier ones
    // set. The expired certificate still carries this odd name, which does not matter there
    // because no host name is checked.
    server.alt_names = odd;
    write_file("odd.pem", taken(tls_make_certificate_pem(&server)));
    EXPECT_NE(openssl({"verify", "-CAfile", "ca.pem", "-verify_hostname", "evil.example", "odd.pem"}), 0);

    // Starting 30 days ago and lasting 10, the validity ended about 20 days ago.
    server.start_days = -30;
    server.days = 10;
    write_file("expired.pem", taken(tls_make_certificate_pem(&server)));
    EXPECT_NE(openssl({"verify", "-CAfile", "ca.pem", "expired.pem"}), 0);

    // The subject key and the issuer certificate are still good, so the unusable issuer key alone
    // must make the call return null.
    server.issuer_key_pem = "not a key";
    EXPECT_EQ(tls_make_certificate_pem(&server), nullptr);
    EXPECT_EQ(tls_make_certificate_pem(nullptr), nullptr);
    EXPECT_EQ(balance.held(), 0);
}

TEST(tls_material, file_signatures)
{
    scratch_directory scratch;
    allocation_balance balance;
    write_file("signing.pem", taken(tls_generate_key_pem(tls_key_ed25519)));
    // The temporary string from read_file lives until the end of the whole statement, so the
    // pointer stays valid during the call.
    write_file("signing-public.pem", taken(tls_public_key_pem(read_file("signing.pem").c_str())));
    write_file("other.pem", taken(tls_generate_key_pem(tls_key_ed25519)));
    write_file("other-public.pem", taken(tls_public_key_pem(read_file("other.pem").c_str())));
    write_file("package.json", std::string(300000, 'p'));

    ASSERT_EQ(tls_sign_file("signing.pem", "package.json", "package.json.sig"), 0);
    // An Ed25519 signature is 64 bytes, and the file holds just those, with no text encoding or
    // header.
    EXPECT_EQ(read_file("package.json.sig").size(), 64u);
    EXPECT_EQ(tls_verify_file("signing-public.pem", "package.json", "package.json.sig"), 0);
    // The documented check with the command line: Ed25519 over the SHA-512 digest.
    EXPECT_EQ(openssl({"dgst", "-sha512", "-binary", "-out", "digest", "package.json"}), 0);
    // With -rawin, pkeyutl takes the digest file as the message itself. The 64 digest bytes are
    // what was signed, not the package directly.
    EXPECT_EQ(openssl({"pkeyutl", "-verify", "-pubin", "-inkey", "signing-public.pem", "-rawin", "-in", "digest",
                       "-sigfile", "package.json.sig"}),
              0);

    EXPECT_EQ(tls_verify_file("other-public.pem", "package.json", "package.json.sig"), tls_signature_mismatch);
    std::string signature = read_file("package.json.sig");
    // The cut signature of 63 bytes and the extended one of 65 are tried while package.json is
    // still as signed, so their length is the only thing wrong. Both files can be read, hence a
    // mismatch and not tls_signature_unreadable.
    write_file("short.sig", signature.substr(0, 63));
    EXPECT_EQ(tls_verify_file("signing-public.pem", "package.json", "short.sig"), tls_signature_mismatch);
    write_file("long.sig", signature + "x");
    EXPECT_EQ(tls_verify_file("signing-public.pem", "package.json", "long.sig"), tls_signature_mismatch);
    // The length stays 300000 and only the last byte differs, so the mismatch shows that the
    // digest covers the file to its very end.
    write_file("package.json", std::string(299999, 'p') + "q");
    EXPECT_EQ(tls_verify_file("signing-public.pem", "package.json", "package.json.sig"), tls_signature_mismatch);
    // Signature, package and key are missing in turn, and each must be told apart from a signature
    // that does not match.
    EXPECT_EQ(tls_verify_file("signing-public.pem", "package.json", "missing.sig"), tls_signature_unreadable);
    EXPECT_EQ(tls_verify_file("signing-public.pem", "missing.json", "package.json.sig"), tls_signature_unreadable);
    EXPECT_EQ(tls_verify_file("missing.pem", "package.json", "package.json.sig"), tls_signature_unreadable);
    // Only Ed25519 keys sign or check.
    write_file("rsa.pem", taken(tls_generate_key_pem(tls_key_rsa)));
    EXPECT_EQ(tls_sign_file("rsa.pem", "package.json", "rsa.sig"), tls_signature_unreadable);
    EXPECT_EQ(tls_sign_file("signing-public.pem", "package.json", "x.sig"), tls_signature_unreadable);
    EXPECT_EQ(balance.held(), 0);
}

}  // namespace
