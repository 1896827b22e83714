// The fixture the tls tests share: a scratch directory holding two trusted authorities and a
// client identity issued by the first, the TLS state reset after every test, the allocation balance
// checked, and handshakes made through real sockets.
#pragma once

#include "tests/support/test_support.h"
#include "tests/tls/tls_test_support.h"
#include "tls/tls.h"

#include <gtest/gtest.h>

#include <string>

class tls_fixture : public ::testing::Test {
  protected:
    // ca.pem (first authority), other-ca.pem (second), authority.pem (both), client.pem/client.key.
    void SetUp() override;
    void TearDown() override;

    // An identity issued by issuer (self-signed when null), written as NAME.pem and NAME.key.
    test_identity server_identity(const std::string& name, const certificate_plan& plan, const test_identity* issuer);
    // <tls key="client.key" certificate="client.pem" authority="authority.pem" mode="MODE"/> in FILE.
    std::string client_configuration(const std::string& file, const std::string& mode);

    scratch_directory scratch;
    allocation_balance balance;
    test_identity authority;
    test_identity other_authority;
    test_identity client;
};

// Connects to port, loads and applies the configuration file and runs the client handshake for host;
// on success it sends a line to the reversing server and checks the answer. Gives the handshake's result,
// or 2 when the handshake passed but the server then refused to talk.
int client_handshake(unsigned port, const std::string& configuration_file, const char* host = "localhost");

// Sets generous time-outs on a socket so a silent peer fails a test instead of hanging it.
void limit_waits(int socket);
