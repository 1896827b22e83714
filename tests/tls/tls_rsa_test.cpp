// RSA texts against the openssl command line: what we encrypt, pkeyutl decrypts block by block, and
// what pkeyutl encrypts, we decrypt; damaged or cut blocks and unusable keys give no result.
#include "foundation/memory.h"
#include "tests/tls/tls_fixture.h"

#include <cctype>

namespace {

// Adds an RSA identity of 2048 bits to the fixture, whose client certificate has an EC key and
// cannot serve here. Each block is therefore 256 bytes, or 512 hexadecimal digits.
class tls_rsa_test : public tls_fixture {
  protected:
    void SetUp() override
    {
        tls_fixture::SetUp();
        rsa = issue_certificate({.common_name = "rsa", .rsa_2048 = true}, &authority);
        rsa.write("rsa.pem", "rsa.key");
    }
    test_identity rsa;
};

// Gives two lowercase digits per byte, high half first, so 0xa5 becomes "a5". The loop variable is
// unsigned because a negative char would index before the table.
std::string bytes_to_hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Reads digits in pairs; a single digit left at the end is dropped.
std::string hex_to_bytes(const std::string& text)
{
    std::string bytes;
    for (std::size_t at = 0; at + 1 < text.size(); at += 2)
        bytes += static_cast<char>(std::stoi(text.substr(at, 2), nullptr, 16));
    return bytes;
}

// Codes run from 33 to 122, so the text holds no zero byte that would end it early as a C string.
// The pattern repeats every 90 characters, which does not divide 214, so blocks start differently
// and a swapped order would show.
std::string sample_text(std::size_t length)
{
    std::string text;
    for (std::size_t at = 0; at < length; at++)
        text += static_cast<char>('!' + at * 7 % 90);
    return text;
}

TEST_F(tls_rsa_test, OurBlocksDecryptWithPkeyutl)
{
    // OAEP with SHA-1 leaves 256 - 2 * 20 - 2 = 214 bytes of text per block, so 500 characters
    // split into 214, 214 and 72.
    const std::string text = sample_text(500);
    char* encrypted = rsa_encrypt_with_certificate_file(text.c_str(), "rsa.pem");
    ASSERT_NE(encrypted, nullptr);
    std::string hexadecimal = encrypted;
    liberate(encrypted);
    ASSERT_EQ(hexadecimal.size(), 3U * 512U);
    for (char digit : hexadecimal)
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(digit)) || (digit >= 'a' && digit <= 'f'));
    std::string decrypted;
    for (std::size_t block = 0; block < 3; block++) {
        write_file("block.bin", hex_to_bytes(hexadecimal.substr(block * 512, 512)));
        ASSERT_EQ(run_program({"openssl", "pkeyutl", "-decrypt", "-inkey", "rsa.key", "-pkeyopt",
                               "rsa_padding_mode:oaep", "-in", "block.bin", "-out", "plain.bin"}),
                  0);
        std::string piece = read_file("plain.bin");
        EXPECT_EQ(piece.size(), block < 2 ? 214U : 72U);
        decrypted += piece;
    }
    EXPECT_EQ(decrypted, text);
}

TEST_F(tls_rsa_test, PkeyutlBlocksDecryptWithOurs)
{
    // One full block and one short block, encrypted separately and joined as 1024 digits, must
    // come back as a single text.
    const std::string pieces[] = {sample_text(214), "tail"};
    std::string hexadecimal;
    for (const std::string& piece : pieces) {
        write_file("piece.txt", piece);
        ASSERT_EQ(run_program({"openssl", "pkeyutl", "-encrypt", "-certin", "-inkey", "rsa.pem", "-pkeyopt",
                               "rsa_padding_mode:oaep", "-in", "piece.txt", "-out", "block.bin"}),
                  0);
        hexadecimal += bytes_to_hex(read_file("block.bin"));
    }
    // Digits are accepted in either case, although our own encryption writes lowercase.
    std::string upper = hexadecimal;
    for (char& digit : upper)
        digit = static_cast<char>(std::toupper(static_cast<unsigned char>(digit)));
    for (const std::string& form : {hexadecimal, upper}) {
        char* plain = rsa_decrypt_with_key_file(form.c_str(), "rsa.key");
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(std::string(plain), pieces[0] + pieces[1]);
        liberate(plain);
    }
    char* from_text = rsa_decrypt_with_key_text(hexadecimal.c_str(), read_file("rsa.key").c_str());
    ASSERT_NE(from_text, nullptr);
    EXPECT_EQ(std::string(from_text), pieces[0] + pieces[1]);
    liberate(from_text);

    std::string damaged = hexadecimal;
    // Digit 600 lies in the second block, which spans 512 to 1023. The first block is intact, yet
    // no partial text may be returned.
    damaged[600] = damaged[600] == '0' ? '1' : '0';
    EXPECT_EQ(rsa_decrypt_with_key_file(damaged.c_str(), "rsa.key"), nullptr);
    // 700 digits are one whole block and 188 digits of the next.
    EXPECT_EQ(rsa_decrypt_with_key_file(hexadecimal.substr(0, 700).c_str(), "rsa.key"), nullptr);
}

TEST_F(tls_rsa_test, UnusableInputsGiveNoResult)
{
    std::string pem = read_file("rsa.pem");
    // The text variants take the PEM itself where the file variants take a path.
    char* round = rsa_encrypt_with_certificate_text("short", pem.c_str());
    ASSERT_NE(round, nullptr);
    char* back = rsa_decrypt_with_key_text(round, read_file("rsa.key").c_str());
    EXPECT_STREQ(back, "short");
    liberate(back);
    // The key of another certificate cannot open it.
    test_identity other = issue_certificate({.common_name = "other", .rsa_2048 = true}, &authority);
    other.write("other.pem", "other.key");
    // The OAEP padding check fails under a wrong key, so the result is null and not garbage.
    EXPECT_EQ(rsa_decrypt_with_key_file(round, "other.key"), nullptr);
    liberate(round);
    // An empty text gives null, not an encrypted empty block.
    EXPECT_EQ(rsa_encrypt_with_certificate_text("", pem.c_str()), nullptr);
    EXPECT_EQ(rsa_encrypt_with_certificate_file("text", "missing.pem"), nullptr);
    EXPECT_EQ(rsa_encrypt_with_certificate_text("text", "not a certificate"), nullptr);
    // An EC certificate has no RSA key to use.
    EXPECT_EQ(rsa_encrypt_with_certificate_file("text", "client.pem"), nullptr);
    EXPECT_EQ(rsa_decrypt_with_key_file("00", "missing.key"), nullptr);
}

}  // namespace
