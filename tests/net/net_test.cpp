// Tests of the socket layer and the connection record, over loopback only: scripted peers from
// tests/peers/net_peer.py on ports the tests pick, and sockets of the test's own for the server side.
#include "net/net.h"

#include "foundation/activity_log.h"
#include "foundation/diagnostics.h"
#include "foundation/installation_settings.h"
#include "foundation/memory.h"
#include "foundation/tool_settings.h"
#include "tests/support/peer_process.h"
#include "tests/support/test_sockets.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Runs the socket and connection functions against real loopback sockets and checks their results,
// the lines they trace to the log and the bytes they count. The fixture points the log at a
// scratch file, turns tracing on and selects IPv4, and undoes this afterwards because these
// settings are global. Reading the log also empties it, so a test calls logged() before a step to
// drop earlier lines and after it to compare what the step wrote. Peers run as separate processes
// on a port found free beforehand and must report ready before a test connects. Several tests also
// compare allocations minus liberations before and after to show that nothing stays allocated.
constexpr int debug_traces = 1;
// Bits of installation_settings.debug, which can be combined: with the value 1 the tests find
// trace lines in the log, with 0x10 they find one line per operation on standard output.
constexpr int debug_socket_lines = 0x10;

// Tries to bind a socket to ::1, because a system can offer the IPv6 family and still have no
// loopback address configured. The port stays 0, so the system picks one and a busy port cannot
// spoil the answer.
bool ipv6_loopback_available()
{
    int probe = platform_socket_open(AF_INET6, SOCK_STREAM, 0);
    if (probe < 0) return false;
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool usable = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    platform_socket_close(probe);
    return usable;
}

// A port nobody listens on right now: bound to port 0, read back, released.
unsigned free_port(int family)
{
    int probe = platform_socket_open(family, SOCK_STREAM, 0);
    sockaddr_storage address = {};
    socklen_t length = sizeof address;
    if (family == AF_INET6) {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_addr = in6addr_loopback;
        length = sizeof *ipv6;
    } else {
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
        ipv4->sin_family = AF_INET;
        ipv4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *ipv4;
    }
    EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
    // getsockname takes the room available in length and writes the real size back, so length is
    // set to the whole storage again after bind used the shorter family size.
    length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    // The port has to be released here, or the peer or listener it is meant for could not bind it.
    platform_socket_close(probe);
    return family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Reads the family from the address getsockname filled in, so callers need not say whether the
// socket is IPv4 or IPv6. Ports are stored in network byte order, hence ntohs.
unsigned local_port(int socket)
{
    sockaddr_storage address = {};
    socklen_t length = sizeof address;
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool descriptor_open(int descriptor) { return test_socket_is_open(descriptor); }

// One run of tests/peers/net_peer.py on the address and port the test picked, playing one script.
class scripted_peer {
  public:
    scripted_peer(const char* address, unsigned port, const char* script)
        : process_("net_peer.py", {address, std::to_string(port), script})
    {
    }
    // Tests assert this before they connect: a connect that came before the peer listens would be
    // refused, and the test would fail for the wrong reason.
    bool ready() const { return process_.first_line() == "ready"; }

  private:
    // Held by value, so the process object lives exactly as long as the scripted_peer. A test must
    // keep the peer in scope while it uses the connection.
    peer_process process_;
};

// Gives each test its own log file and the same starting settings. Anything global that a test
// changes beyond the log, the debug value and the address family must be put back by the test
// itself.
class net_test : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The directory comes first because the log path lies inside it. The path is a member, so
        // its text stays valid until TearDown unsets the log file.
        scratch_ = std::make_unique<scratch_directory>();
        log_path_ = scratch_->path + "/ozu.log";
        log_set_file(log_path_.c_str());
        log_mode = log_mode_file;
        installation_settings.debug = debug_traces;
        socket_use_ipv4();
    }
    void TearDown() override
    {
        installation_settings.debug = 0;
        log_mode = 0;
        // The log lets go of its file before the scratch directory object is destroyed below.
        log_set_file(nullptr);
        socket_use_ipv4();
        scratch_.reset();
    }
    // The texts logged since the last call, without their time, process and level fields.
    std::vector<std::string> logged()
    {
        std::vector<std::string> texts;
        std::ifstream file(log_path_);
        std::string line;
        while (std::getline(file, line)) {
            std::size_t at = 0;
            // Moves past three colons, so "a:b:c:bind failure: (80)" gives "bind failure: (80)";
            // colons inside the text itself are kept. A line with no colon comes back whole, since
            // npos + 1 wraps to 0.
            for (int field = 0; field < 3 && at != std::string::npos; field++)
                at = line.find(':', at) + 1;
            texts.push_back(line.substr(at));
        }
        // Opening with trunc empties the file, which is what limits the next call to newer lines.
        std::ofstream(log_path_, std::ios::trunc);
        return texts;
    }
    // Returns false when IPv6 is asked for but has no loopback, and the caller then skips its
    // test. The IPv6 setting stays on until TearDown goes back to IPv4.
    bool use_family(int family)
    {
        if (family == AF_INET) return true;
        if (!ipv6_loopback_available()) return false;
        socket_use_ipv6();
        return true;
    }

    std::unique_ptr<scratch_directory> scratch_;
    std::string log_path_;
};

const char* loopback(int family) { return family == AF_INET6 ? "::1" : "127.0.0.1"; }

// Replaces each occurrence of a mark, searching from the start again after each one. The mark must
// be exactly two characters long, as replace cuts two, and the value must not contain the mark, or
// the loop would not end. For example, "port %p" with mark "%p" and value "80" becomes "port 80".
std::string fill_in(std::string text, const char* mark, const std::string& value)
{
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
        text.replace(at, 2, value);
    return text;
}

// ---- address family setting and socket creation ----

TEST_F(net_test, family_setting_switches_family_and_address_length)
{
    EXPECT_EQ(socket_family(), AF_INET);
    // The length is that of the bare address in bytes, 4 for IPv4 and 16 for IPv6, not the size of
    // the sockaddr structure.
    EXPECT_EQ(socket_address_length(), 4);
    socket_use_ipv6();
    EXPECT_EQ(socket_family(), AF_INET6);
    EXPECT_EQ(socket_address_length(), 16);
    socket_use_ipv4();
    EXPECT_EQ(socket_family(), AF_INET);
    EXPECT_EQ(socket_address_length(), 4);
}

TEST_F(net_test, create_sets_options_close_on_exec_and_traces)
{
    int made = socket_create(AF_INET, SOCK_STREAM, 0);
    // Zero counts as a failure here too, because the library reads descriptor 0 as "no socket".
    ASSERT_GT(made, 0);
    int value = 0;
    socklen_t length = sizeof value;
    getsockopt(made, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&value), &length);
#ifdef _WIN32
    EXPECT_EQ(value, 0) << "on Windows it would let another socket take over the port";
#else
    EXPECT_NE(value, 0);
#endif
    getsockopt(made, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&value), &length);
    EXPECT_NE(value, 0);
    EXPECT_FALSE(test_socket_inherited(made));
    socket_close(made);
    EXPECT_FALSE(descriptor_open(made));
    std::string number = std::to_string(made);
    // A lock line is written before the operation and an unlock line after it, with the descriptor
    // known at that moment. Before creation and after closing there is none, and -1 printed as an
    // unsigned 32-bit number is 4294967295.
    std::vector<std::string> expected = {
        "create_socket_lock(4294967295)", "create_socket_unlock(" + number + ")",
        "close_socket_lock(" + number + ")", "close_socket_unlock(4294967295)"};
    EXPECT_EQ(logged(), expected);
}

TEST_F(net_test, create_with_rejected_family_gives_minus_one)
{
    EXPECT_EQ(socket_create(12345, SOCK_STREAM, 0), -1);
    // A failed creation still writes both lines, so locks and unlocks stay paired in the log; the
    // second one carries the -1 result.
    std::vector<std::string> expected = {"create_socket_lock(4294967295)",
                                         "create_socket_unlock(4294967295)"};
    EXPECT_EQ(logged(), expected);
}

TEST_F(net_test, close_of_socket_zero_traces_but_closes_nothing)
{
    // The state of descriptor 0 is noted first, since the test process may have been started with
    // its input already closed.
    bool input_open = descriptor_open(0);
    EXPECT_EQ(socket_close(0), 0);
    EXPECT_EQ(descriptor_open(0), input_open);
    EXPECT_EQ(socket_shutdown(0, socket_both), 0);
    EXPECT_EQ(socket_close(-1), 0);
    // Two lines for each of the two closes and none for the shutdown, which returns 0 for socket 0
    // without a trace line.
    std::vector<std::string> expected = {"close_socket_lock(0)", "close_socket_unlock(4294967295)",
                                         "close_socket_lock(4294967295)", "close_socket_unlock(4294967295)"};
    EXPECT_EQ(logged(), expected);
}

TEST_F(net_test, debug_bit_prints_one_line_per_operation)
{
    int made = socket_create(AF_INET, SOCK_STREAM, 0);
    ASSERT_GT(made, 0);
    // Switched on after the socket exists, so its creation is missing from the printed text.
    // Assigning the value also turns the log traces off.
    installation_settings.debug = debug_socket_lines;
    std::string number = std::to_string(made);
    connection link{};
    link.socket = made;
    char line[4];
    char received[4];
    testing::internal::CaptureStdout();
    // The socket is not connected, so the reads and writes here cannot succeed. Their results are
    // ignored because the lines are printed whatever the outcome.
    socket_select(made, 0, 0);
    socket_write(made, "hi");
    socket_recv(made, received, sizeof received);
    // With length 0 the line reader fetches nothing, so its own line is not followed by others for
    // single bytes.
    socket_getline(&link, line, 0);
    socket_shutdown(made, socket_both);
    socket_close(made);
    int failed = socket_create(12345, 1, 0);
    std::string printed = testing::internal::GetCapturedStdout();
    // Checked after the capture has ended, so that a failure message of the test framework is not
    // swallowed by it.
    EXPECT_EQ(failed, -1);
    EXPECT_EQ(printed, "socket_select(" + number + ",0,0)\nsocket_write(" + number + ",hi,2)\nsocket_recv(" +
                           number + ",4)\nsocket_getline()\nsocket_shutdown(" + number +
                           ",2)\nsocket_close(" + number + ")\nsocket_create(12345,1,0)\n");
}

// ---- connecting ----

class net_family_test : public net_test, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(families, net_family_test, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // Names the instances after the family, which reads better in reports
                             // than an index, and AF_INET6 has different numbers on different
                             // platforms.
                             return std::string(info.param == AF_INET6 ? "ipv6" : "ipv4");
                         });

TEST_P(net_family_test, connect_reaches_a_listening_peer_and_traffic_flows)
{
    if (!use_family(GetParam())) GTEST_SKIP() << "no IPv6 loopback";
    unsigned port = free_port(GetParam());
    scripted_peer peer(loopback(GetParam()), port, "echo");
    ASSERT_TRUE(peer.ready());
    // Taken after the peer has started, so that only allocations of the socket calls under test
    // can change the balance.
    std::uint64_t outstanding = allocations - liberations;
    int made = socket_create(socket_family(), SOCK_STREAM, 0);
    ASSERT_GT(made, 0);
    logged();
    // With both bits set the connect line must reach the log, exactly once. What goes to standard
    // output meanwhile is captured and thrown away.
    installation_settings.debug = debug_traces | debug_socket_lines;
    testing::internal::CaptureStdout();
    EXPECT_EQ(socket_connect(made, loopback(GetParam()), port), 0);
    testing::internal::GetCapturedStdout();
    installation_settings.debug = debug_traces;
    std::string expected = "socket_connect(" + std::to_string(made) + "," + loopback(GetParam()) + "," +
                           std::to_string(port) + ")";
    EXPECT_EQ(logged(), std::vector<std::string>{expected});
    EXPECT_EQ(socket_write(made, "ping"), 4);
    // Zeroed and longer than the four bytes received, so the answer is terminated for the string
    // comparison.
    char answer[8] = {};
    EXPECT_EQ(socket_select(made, 5, 0), 1);
    EXPECT_EQ(socket_recv(made, answer, 4), 4);
    EXPECT_STREQ(answer, "ping");
    EXPECT_EQ(socket_terminate(made), 0);
    EXPECT_FALSE(descriptor_open(made));
    EXPECT_EQ(allocations - liberations, outstanding);
}

TEST_F(net_test, refused_connect_tries_sixteen_times_then_gives_the_error)
{
    unsigned port = free_port(AF_INET);
    int made = socket_create(AF_INET, SOCK_STREAM, 0);
    ASSERT_GT(made, 0);
    logged();
    int result = socket_connect(made, "127.0.0.1", port);
    std::vector<std::string> texts = logged();
    // Wine answers every second attempt on the refused socket with ECONNABORTED; Windows and Linux
    // refuse each one alike.
    bool wine = test_under_wine();
    EXPECT_TRUE(result == ECONNREFUSED || (wine && result == ECONNABORTED)) << result;
    // One line for each attempt, with the retries left counting down from 15 to 0. The line for
    // retries(15) is at index 0 and the one for retries(0) at index 15.
    ASSERT_EQ(texts.size(), 16u);
    for (int retries = 15; retries >= 0; retries--) {
        // Keeps "%e" open because two error numbers may be accepted for the same line; it is
        // filled in once for each candidate below.
        std::string line = "socket(" + std::to_string(made) + ") connect(127.0.0.1:" + std::to_string(port) +
                           ") failure(%e) retries(" + std::to_string(retries) + ")";
        const std::string& text = texts.at(static_cast<std::size_t>(15 - retries));
        EXPECT_TRUE(text == fill_in(line, "%e", std::to_string(ECONNREFUSED)) ||
                    (wine && text == fill_in(line, "%e", std::to_string(ECONNABORTED))))
            << text;
    }
    EXPECT_TRUE(descriptor_open(made));  // closing it stays with the caller
    socket_close(made);
}

TEST_F(net_test, connect_stops_at_once_for_unresolved_and_final_failures)
{
    unsigned port = free_port(AF_INET);
    int made = socket_create(AF_INET, SOCK_STREAM, 0);
    ASSERT_GT(made, 0);
    logged();
    // The .invalid domain is reserved and resolves nowhere. Look-up failures, the empty name among
    // them, give -1 before any attempt is made, so the log stays empty.
    EXPECT_EQ(socket_connect(made, "no-such-host.invalid", port), -1);
    EXPECT_EQ(socket_connect(made, "", port), -1);
    EXPECT_TRUE(logged().empty());
    // The first (and only) answer for "::1" is IPv6, which an IPv4 socket cannot reach.
    EXPECT_EQ(socket_connect(made, "::1", port), EAFNOSUPPORT);
    // The line still shows 15 retries left and is the only one: this error ends the loop at the
    // first attempt, unlike a refusal, which uses up all sixteen.
    std::vector<std::string> expected = {"socket(" + std::to_string(made) +
                                         ") connect(::1:" + std::to_string(port) + ") failure(" +
                                         std::to_string(EAFNOSUPPORT) + ") retries(15)"};
    EXPECT_EQ(logged(), expected);
    socket_close(made);
}

struct try_case {
    const char* name;
    const char* host;
    bool listening;      // a peer listens on the port
    bool connect_first;  // the socket is connected before the attempt
    bool not_a_socket;   // the handle is a plain file
    // Used to fill in "%e" only; it is 0 in the cases whose messages carry no error number.
    int error;
    // 1 when connected, 0 when the server refused or the socket was already connected, -1 for the
    // other failures: no address found, wrong family or no socket at all.
    int result;
    std::vector<std::string> messages;  // "%p" stands for the port, "%e" for the error number
};

TEST_F(net_test, try_connect_maps_each_outcome)
{
    const std::string attempt = "attempting to connect to socket: 127.0.0.1:%p";
    const std::string failure = "failure(%e) to connect to socket: 127.0.0.1:%p";
    // Messages are compared whole and in order. The unresolved case expects none, because even the
    // "attempting" line comes after the look-up.
    const try_case cases[] = {
        {"connected",
         "127.0.0.1",
         true,
         false,
         false,
         0,
         1,
         {attempt, "connection established to socket: 127.0.0.1"}},
        {"refused",
         "127.0.0.1",
         false,
         false,
         false,
         ECONNREFUSED,
         0,
         {attempt, failure, "error:try:socket: connection refused by server"}},
        {"already connected",
         "127.0.0.1",
         true,
         true,
         false,
         EISCONN,
         0,
         {attempt, failure, "error:try:socket: socket already connected"}},
        {"other family",
         "::1",
         false,
         false,
         false,
         EAFNOSUPPORT,
         -1,
         {"attempting to connect to socket: ::1:%p", "failure(%e) to connect to socket: ::1:%p",
          "error:try:socket: target address family unsupported"}},
        {"not a socket",
         "127.0.0.1",
         false,
         false,
         true,
         ENOTSOCK,
         -1,
         {attempt, failure, "error:try:socket: unxepected error code"}},
        {"unresolved", "no-such-host.invalid", false, false, false, 0, -1, {}},
    };
    for (const try_case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned port = free_port(AF_INET);
        // Declared outside the condition so that the peer process is still there when the attempt
        // is made.
        std::unique_ptr<scripted_peer> peer;
        if (c.listening) {
            peer = std::make_unique<scripted_peer>("127.0.0.1", port, "close");
            ASSERT_TRUE(peer->ready());
        }
        int made = c.not_a_socket ? test_non_socket_open() : socket_create(AF_INET, SOCK_STREAM, 0);
        ASSERT_GT(made, 0);
        // A first connection on the same socket makes the attempt below fail with EISCONN,
        // although a peer is listening.
        if (c.connect_first) {
            ASSERT_EQ(socket_connect(made, "127.0.0.1", port), 0);
        }
        // Drops the lines from creating the socket and from the optional first connection, leaving
        // those of the attempt itself.
        logged();
        EXPECT_EQ(socket_try_connect(made, c.host, port), c.result);
        // Wine names a handle that is no socket EINVAL where Windows and Linux say ENOTSOCK.
        int error = c.not_a_socket && test_under_wine() ? EINVAL : c.error;
        std::vector<std::string> expected;
        for (const std::string& message : c.messages)
            expected.push_back(fill_in(fill_in(message, "%p", std::to_string(port)), "%e", std::to_string(error)));
        EXPECT_EQ(logged(), expected);
        if (c.not_a_socket)
            test_non_socket_close(made);
        else
            socket_close(made);
    }
}

// ---- the server side ----

TEST_P(net_family_test, listen_accept_and_select)
{
    if (!use_family(GetParam())) GTEST_SKIP() << "no IPv6 loopback";
    std::uint64_t outstanding = allocations - liberations;
    unsigned port = free_port(GetParam());
    int listener = socket_create(socket_family(), SOCK_STREAM, 0);
    ASSERT_GT(listener, 0);
    ASSERT_EQ(socket_listen(listener, port), 1);
    // Nobody has connected yet, so a check without waiting finds nothing and gives 0.
    EXPECT_EQ(socket_select(listener, 0, 0), 0);
    int client = socket_create(socket_family(), SOCK_STREAM, 0);
    // This succeeds before anyone accepts, because the system completes the handshake and queues
    // the connection. That is why one thread can play both client and server here.
    ASSERT_EQ(socket_connect(client, loopback(GetParam()), port), 0);
    // A listener counts as readable once a connection waits in its queue, so the accept below does
    // not block.
    EXPECT_EQ(socket_select(listener, 5, 0), 1);
    logged();
    sockaddr_storage peer = {};
    socklen_t length = sizeof peer;
    int accepted = socket_accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    ASSERT_GT(accepted, 0);
    // The lock line names the listener and the unlock line the new socket, so the log shows which
    // connection came from which listener.
    std::vector<std::string> expected = {"accept_socket_lock(" + std::to_string(listener) + ")",
                                         "accept_socket_unlock(" + std::to_string(accepted) + ")"};
    EXPECT_EQ(logged(), expected);
    EXPECT_FALSE(test_socket_inherited(accepted));

    char* text = socket_address_text(&peer);
    ASSERT_NE(text, nullptr);
    // The address seen by the server is the client's end, so the expected port is the one the
    // system gave the client, not the listening port.
    std::string client_port = std::to_string(local_port(client));
    EXPECT_EQ(text, GetParam() == AF_INET6 ? "[00:00:00:00:00:00:00:01]:" + client_port
                                           : "127.0.0.1:" + client_port);
    // The text belongs to the caller. Without this call the balance check at the end would fail.
    text = liberate(text);

    // Nothing has been sent yet, so the short wait runs out and gives 0 rather than an error.
    EXPECT_EQ(socket_select(accepted, 0, 20000), 0);
    EXPECT_EQ(socket_write(client, "ping"), 4);
    EXPECT_EQ(socket_select(accepted, 5, 0), 1);
    char received[8] = {};
    EXPECT_EQ(socket_recv(accepted, received, 4), 4);
    EXPECT_STREQ(received, "ping");
    socket_close(client);
    EXPECT_EQ(socket_select(accepted, 5, 0), 1);  // the end of the stream is readable too
    EXPECT_EQ(socket_recv(accepted, received, 4), 0);
    socket_close(accepted);
    socket_close(listener);
    EXPECT_EQ(allocations - liberations, outstanding);
}

// A loopback listener of the test's own, not accepting; backlog 0 lets one connection wait.
int own_listener(unsigned* port)
{
    int listener = platform_socket_open(AF_INET, SOCK_STREAM, 0);
    // Lets a later accept on an empty queue return -1 with EAGAIN instead of hanging the test.
    test_socket_non_blocking(listener);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 0);
    *port = local_port(listener);
    return listener;
}

TEST_F(net_test, ports_past_the_range_are_refused)
{
    unsigned port = 0;
    int listener = own_listener(&port);
    int made = socket_create(AF_INET, SOCK_STREAM, 0);
    ASSERT_GT(made, 0);
    logged();
    // Cut to 16 bits, these would reach the listener.
    EXPECT_EQ(socket_connect(made, "127.0.0.1", port + 65536), EINVAL);
    EXPECT_EQ(socket_try_connect(made, "127.0.0.1", port + 65536), -1);
    // An empty queue proves that neither call connected. With port 40000 the value passed was
    // 105536, whose low 16 bits are 40000 again, so a cut number would have left a connection
    // waiting here.
    EXPECT_EQ(platform_socket_accept(listener, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
    socket_close(made);
    platform_socket_close(listener);

    unsigned free = free_port(AF_INET);
    int server = socket_create(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(socket_listen(server, free + 65536), -1);
    socket_close(server);
    int probe = socket_create(AF_INET, SOCK_STREAM, 0);
    // Shows that the rejected listen did not quietly bind the cut port: had it done so, this
    // attempt would connect and give 1.
    EXPECT_EQ(socket_try_connect(probe, "127.0.0.1", free), 0);  // nothing listens there
    socket_close(probe);
}

#ifndef _WIN32
// Descriptor 0 reads as "no socket" to the whole library; 1 and 2 are the console. (Windows hands
// out no handle below 4.)
TEST_F(net_test, sockets_never_take_descriptors_zero_to_two)
{
    // The child does the work because it closes descriptor 0, which must stay intact in the test
    // process.
    pid_t child = fork();
    if (child == 0) {
        ::close(0);
        // The system hands out the lowest free descriptor, which is now 0, so a plain socket call
        // would return exactly the number the library must avoid.
        int made = socket_create(AF_INET, SOCK_STREAM, 0);
        // Descriptor 0 must also be free again afterwards, so that no leftover of the creation
        // sits on it.
        bool low_free = fcntl(0, F_GETFD) == -1;
        int listener = socket_create(AF_INET, SOCK_STREAM, 0);
        unsigned port = free_port(AF_INET);
        bool listening = socket_listen(listener, port) == 1;
        ::close(0);
        int connecting = socket_create(AF_INET, SOCK_STREAM, 0);
        bool connected = socket_connect(connecting, "127.0.0.1", port) == 0;
        ::close(0);
        int accepted = socket_accept(listener, nullptr, nullptr);
        bool cloexec = (fcntl(made, F_GETFD) & FD_CLOEXEC) != 0 && (fcntl(accepted, F_GETFD) & FD_CLOEXEC) != 0;
        // The range checks also cover failed calls: for a descriptor of -1, fcntl returns -1,
        // which has the close-on-exec bit set and would pass that part alone.
        bool fine = made > 2 && low_free && listener > 2 && listening && connecting > 2 && connected &&
                    accepted > 2 && cloexec;
        // Leaves without running exit handlers or the rest of the test run in the child. Only the
        // exit status carries the verdict to the parent.
        _exit(fine ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    // The exit status has a meaning only if the child ended by itself, so that is checked first.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

// Connects, reads and writes end after network_timeout seconds of silence.
TEST_F(net_test, silent_peers_time_out)
{
    tool_settings.network_timeout = "1";
    unsigned port = 0;
    int listener = own_listener(&port);
    int first = socket_create(AF_INET, SOCK_STREAM, 0);
    // The listener never accepts, so this connection stays in its queue and takes up the one place
    // there.
    ASSERT_EQ(socket_connect(first, "127.0.0.1", port), 0);
    // The queue is full now: the next handshake is never answered.
    int second = socket_create(AF_INET, SOCK_STREAM, 0);
    logged();
    EXPECT_EQ(socket_connect(second, "127.0.0.1", port), ETIMEDOUT);
    // A single line means that a timeout is not retried; sixteen tries, as for a refusal, would
    // multiply the wait.
    EXPECT_EQ(logged().size(), 1U);
    socket_close(second);
    int third = socket_create(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(socket_try_connect(third, "127.0.0.1", port), -1);
    std::vector<std::string> texts = logged();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "error:try:socket: socket connection attempt timed out");
    socket_close(third);

    // Connected, but the listener never accepts, so nothing is ever sent.
    char byte = 0;
    EXPECT_EQ(socket_recv(first, &byte, 1), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    // One MiB without a zero byte, since socket_write takes its length from the text. The peer
    // reads nothing, so the buffers of both ends fill up and a write has to wait until it times
    // out. The limit of 64 rounds keeps the loop finite if that does not happen.
    std::string block(1 << 20, 'w');
    int sent = 0;
    for (int round = 0; round < 64 && sent >= 0; round++)
        sent = socket_write(first, block.c_str());
    EXPECT_EQ(sent, -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    socket_close(first);
    platform_socket_close(listener);
    // TearDown does not touch the tool settings, so the short timeout would otherwise carry over
    // into later tests.
    tool_settings = tool_settings_record{};
}

TEST_F(net_test, listen_failures_close_the_socket)
{
    unsigned port = free_port(AF_INET);
    int holder = socket_create(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(socket_listen(holder, port), 1);
    int second = socket_create(AF_INET, SOCK_STREAM, 0);
    logged();
    // A port in use gives 0, while the listen failure further down gives -1, so callers can tell a
    // busy port from other trouble. Both close the socket, and the caller must not use it again.
    EXPECT_EQ(socket_listen(second, port), 0);
    EXPECT_FALSE(descriptor_open(second));
    std::vector<std::string> texts = logged();
    ASSERT_FALSE(texts.empty());
    // Only the first text is compared, because the lines from closing the socket may follow it.
    EXPECT_EQ(texts.front(), "bind failure: (" + std::to_string(port) + ") : " + std::to_string(EADDRINUSE));
    socket_close(holder);

    // A datagram socket can be bound but not listened on, which gets past the bind step and
    // reaches the listen failure.
    int datagram = socket_create(AF_INET, SOCK_DGRAM, 0);
    logged();
    unsigned datagram_port = free_port(AF_INET);
    EXPECT_EQ(socket_listen(datagram, datagram_port), -1);
    EXPECT_FALSE(descriptor_open(datagram));
    texts = logged();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(),
              "listen failure: (" + std::to_string(datagram_port) + ") : " + std::to_string(EOPNOTSUPP));
}

TEST_F(net_test, select_reports_errors_and_handles_high_descriptors)
{
    EXPECT_EQ(socket_select(-1, 0, 0), -1);
    int made = socket_create(AF_INET, SOCK_STREAM, 0);
    socket_close(made);
    // The number is no longer an open descriptor, and this must come back as an error, not as
    // "nothing to read".
    EXPECT_EQ(socket_select(made, 0, 0), -1);
    EXPECT_EQ(socket_select(0, -1, 0), -1);
#ifndef _WIN32
    // A descriptor beyond what a select descriptor set can hold must still be watched safely.
    constexpr int high = 1500;
    rlimit limit = {};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Descriptor numbers end one below the limit, so 1500 needs a limit of at least 1501.
    if (limit.rlim_cur <= static_cast<rlim_t>(high)) GTEST_SKIP() << "descriptor limit too low";
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Gives an existing socket the high number directly, which saves opening some 1500 files to
    // get there.
    ASSERT_EQ(dup2(pair[0], high), high);
    EXPECT_EQ(socket_select(high, 0, 1000), 0);
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    // The byte is already waiting, so this gives 1 without using up the time allowed.
    EXPECT_EQ(socket_select(high, 1, 1500000), 1);
    ::close(high);
    ::close(pair[0]);
    ::close(pair[1]);
#endif
}

// ---- the line and byte readers ----

struct connected_peer {
    std::unique_ptr<scripted_peer> peer;
    // Starts zeroed, and a socket of 0 means not connected. The tests end the connection with
    // connection_close.
    connection link{};
};

// Starts a peer with the given script and connects to it. Failure shows as a socket of 0, whether
// the peer did not get ready or the connect failed, so callers assert that the socket is above 0
// before going on.
connected_peer connect_to_peer(const char* script)
{
    connected_peer result;
    unsigned port = free_port(AF_INET);
    result.peer = std::make_unique<scripted_peer>("127.0.0.1", port, script);
    if (!result.peer->ready()) return result;
    result.link.socket = socket_create(AF_INET, SOCK_STREAM, 0);
    if (socket_connect(result.link.socket, "127.0.0.1", port) != 0) result.link.socket = 0;
    return result;
}

TEST_F(net_test, getline_reads_lines_split_across_packets_and_cuts_long_ones)
{
    connected_peer connected = connect_to_peer("lines");
    ASSERT_GT(connected.link.socket, 0);
    std::uint64_t outstanding = allocations - liberations;
    constexpr int length = 20;
    // A line of 45 letters comes back in pieces of 20, 20 and 5: what does not fit stays for the
    // next call. An empty line is stored as an empty text with result 0.
    const char* expected[] = {"GET / HTTP/1.1",       "Host: example", "",     "AAAAAAAAAAAAAAAAAAAA",
                              "AAAAAAAAAAAAAAAAAAAA", "AAAAA",         "last", ""};
    // Length 0 reads nothing, so the first line is still there afterwards.
    std::vector<char> none(1, 'x');
    EXPECT_EQ(socket_getline(&connected.link, none.data(), 0), 0);
    // Even with length 0 the terminating zero is written, so a buffer needs one byte more than the
    // length passed.
    EXPECT_EQ(none[0], 0);
    for (const char* line : expected) {
        SCOPED_TRACE(line);
        std::vector<char> buffer(length + 1, 'x');  // exactly the room the contract asks for
        int stored = socket_getline(&connected.link, buffer.data(), length);
        EXPECT_EQ(stored, static_cast<int>(std::strlen(line)));
        EXPECT_STREQ(buffer.data(), line);
    }
    // The texts stored above hold 14 + 13 + 20 + 20 + 5 + 4 = 76 bytes. The other 7 were read and
    // counted but not stored.
    EXPECT_EQ(connected.link.received, 83u);  // every byte the peer sent, the skipped ones included
    EXPECT_EQ(allocations - liberations, outstanding);
    connection_close(&connected.link, 1);
}

TEST_F(net_test, getc_gives_bytes_as_unsigned_and_minus_one_at_the_end)
{
    connected_peer connected = connect_to_peer("echo");
    ASSERT_GT(connected.link.socket, 0);
    ASSERT_EQ(connection_write(&connected.link, "a\xff", 2), 2);
    EXPECT_EQ(socket_getc(&connected.link), 'a');
    // As a signed char this byte would be -1, the same as the end of the stream. Returned unsigned
    // it is 255, and the two stay apart.
    EXPECT_EQ(socket_getc(&connected.link), 0xff);
    // Ends the sending half only, so this side can still receive and see the peer's end.
    socket_shutdown(connected.link.socket, socket_send);  // the echo peer closes in turn
    EXPECT_EQ(socket_getc(&connected.link), -1);
    connection_close(&connected.link, 1);

    connection closed{};
    closed.socket = -1;
    // A failed read gives the same -1 as an orderly end; the result does not tell them apart.
    EXPECT_EQ(socket_getc(&closed), -1);
}

// ---- address texts and host look-ups ----

struct address_case {
    int family;
    const char* address;
    // In host byte order; htons converts it when the address is built.
    unsigned port;
    const char* text;
};

TEST_F(net_test, address_text_renders_ipv4_and_ipv6_peers)
{
    // The expected IPv6 texts write each byte in hex without a leading zero and join the bytes in
    // pairs. The bytes 20 and 01 give "201", 0d and b8 give "db8", and two zero bytes give "00".
    const address_case cases[] = {
        {AF_INET, "192.168.1.10", 8080, "192.168.1.10:8080"},
        {AF_INET, "0.0.0.0", 0, "0.0.0.0:0"},
        {AF_INET6, "::1", 443, "[00:00:00:00:00:00:00:01]:443"},
        {AF_INET6, "2001:db8::1", 443, "[201:db8:00:00:00:00:00:01]:443"},
        {AF_INET6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535,
         "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
    };
    std::uint64_t outstanding = allocations - liberations;
    for (const address_case& c : cases) {
        SCOPED_TRACE(c.text);
        sockaddr_storage address = {};
        if (c.family == AF_INET) {
            auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
            ipv4->sin_family = AF_INET;
            ipv4->sin_port = htons(static_cast<std::uint16_t>(c.port));
            ASSERT_EQ(inet_pton(AF_INET, c.address, &ipv4->sin_addr), 1);
            socket_use_ipv4();
        } else {
            auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
            ipv6->sin6_family = AF_INET6;
            ipv6->sin6_port = htons(static_cast<std::uint16_t>(c.port));
            ASSERT_EQ(inet_pton(AF_INET6, c.address, &ipv6->sin6_addr), 1);
            socket_use_ipv6();
        }
        char* text = socket_address_text(&address);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
        text = liberate(text);
    }
    // A null address gives a null text, so there is nothing to liberate in this case.
    EXPECT_EQ(socket_address_text(nullptr), nullptr);
    EXPECT_EQ(allocations - liberations, outstanding);
}

// The two results are kept apart because a host can be known and still have no IPv4 address to
// give, as "::1" shows.
struct host_case {
    const char* host;
    int known;
    int found;
    const char* address;  // what the buffer holds afterwards
};

TEST_F(net_test, host_lookups)
{
    const host_case cases[] = {
        {"127.0.0.1", 1, 1, "127.0.0.1"},
        {"::1", 1, 0, "untouched"},  // resolves, but has no dotted address to give
        {"no-such-host.invalid", 0, 0, "untouched"},
        {nullptr, 0, 0, "untouched"},
    };
    for (const host_case& c : cases) {
        SCOPED_TRACE(c.host != nullptr ? c.host : "null");
        EXPECT_EQ(socket_host_known(c.host), c.known);
        std::vector<char> buffer(socket_host_address_area, 0);
        // Marks the buffer beforehand, so that a failed look-up is seen to leave the caller's text
        // alone.
        std::strcpy(buffer.data(), "untouched");
        EXPECT_EQ(socket_host_address(buffer.data(), c.host), c.found);
        EXPECT_STREQ(buffer.data(), c.address);
    }
}

// ---- the connection record ----

TEST_F(net_test, plain_connection_reads_writes_counts_and_closes)
{
    connected_peer connected = connect_to_peer("echo");
    connection& link = connected.link;
    ASSERT_GT(link.socket, 0);
    std::uint64_t outstanding = allocations - liberations;
    logged();
    EXPECT_EQ(connection_write(&link, "hello world", 11), 11);
    EXPECT_EQ(link.sent, 11u);
    std::string echoed;
    char buffer[64];
    // TCP keeps no message borders, so the echo may arrive in several pieces and is collected
    // until all 11 bytes are there.
    while (echoed.size() < 11) {
        int got = connection_read(&link, buffer, sizeof buffer);
        ASSERT_GT(got, 0);
        echoed.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(echoed, "hello world");
    EXPECT_EQ(link.received, 11u);

    // Kept aside so that the checks below do not depend on what closing does to the record.
    int socket = link.socket;
    EXPECT_EQ(connection_close(&link, 1), 0);
    EXPECT_FALSE(descriptor_open(socket));
    std::vector<std::string> texts = logged();
    // The lines are looked up from the end, because the number of read lines before them depends
    // on how many pieces the echo came in.
    EXPECT_EQ(texts.back(), "close_socket_unlock(4294967295)");
    EXPECT_EQ(texts.at(texts.size() - 3), "ssltls: connection_close");
    EXPECT_EQ(texts.at(texts.size() - 2), "close_socket_lock(" + std::to_string(socket) + ")");
    EXPECT_EQ(allocations - liberations, outstanding);
}

TEST_F(net_test, plain_failures_count_writes_but_not_reads)
{
    connection link{};
    link.socket = -1;
    char buffer[4] = {'x', 'x', 'x', 0};
    EXPECT_EQ(connection_read(&link, buffer, 3), -1);
    EXPECT_EQ(buffer[0], 0);  // cleared before every plain read
    EXPECT_EQ(link.received, 0u);
    EXPECT_EQ(connection_write(&link, "abc", 3), -1);
    // The counter grows by the length asked for, even though the write failed. A failed read above
    // adds nothing.
    EXPECT_EQ(link.sent, 3u);
    EXPECT_EQ(connection_read(&link, buffer, -1), -1);
    EXPECT_EQ(connection_write(&link, "abc", -1), -1);
    // Still 3: a negative length is turned down before anything is counted.
    EXPECT_EQ(link.sent, 3u);
    std::vector<std::string> texts = logged();
    // Two calls each, one with a valid and one with a negative length, so calls with a bad length
    // are traced as well.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "ssltls: connection_read"), 2);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "ssltls: connection_write"), 2);
}

TEST_F(net_test, peer_end_orderly_gives_zero_abrupt_gives_minus_one)
{
    struct end_case {
        const char* script;
        int result;
    };
    const end_case cases[] = {{"close", 0}, {"reset", -1}};
    for (const end_case& c : cases) {
        SCOPED_TRACE(c.script);
        connected_peer connected = connect_to_peer(c.script);
        ASSERT_GT(connected.link.socket, 0);
        // Waits until the peer's end or reset has arrived; both make the socket readable, so the
        // read below meets it for certain.
        ASSERT_EQ(socket_select(connected.link.socket, 5, 0), 1);
        char buffer[8];
        int result = connection_read(&connected.link, buffer, sizeof buffer);
        // Wine reports a reset as an orderly end.
        if (!(test_under_wine() && result == 0)) {
            EXPECT_EQ(result, c.result);
        }
        EXPECT_EQ(connected.link.received, 0u);
        connection_close(&connected.link, 1);
    }
}

TEST_F(net_test, writing_to_a_vanished_peer_fails_without_a_signal)
{
#ifndef _WIN32
    struct sigaction previous = {};
    // The default action is set explicitly because a process can inherit an ignored SIGPIPE, and
    // the test would then pass even if the writes raised the signal.
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &standard, &previous);  // a signal would end this test process
#endif
    connected_peer connected = connect_to_peer("reset");
    ASSERT_GT(connected.link.socket, 0);
    ASSERT_EQ(socket_select(connected.link.socket, 5, 0), 1);
    char buffer[8];
    // Meets the reset first; its result does not matter here.
    connection_read(&connected.link, buffer, sizeof buffer);
    std::string block(4096, 'x');
    int written = 0;
    // A write can still be accepted locally before the failure shows, so a few are tried. The
    // limit of 8 keeps the loop finite if none fails.
    for (int attempt = 0; attempt < 8 && written >= 0; attempt++)
        written = connection_write(&connected.link, block.c_str(), static_cast<int>(block.size()));
    EXPECT_EQ(written, -1);
    EXPECT_EQ(socket_write(connected.link.socket, "still alive"), -1);
    connection_close(&connected.link, 1);
#ifndef _WIN32
    sigaction(SIGPIPE, &previous, nullptr);
#endif
}

TEST_F(net_test, connection_with_tls_objects_never_falls_back_to_the_socket)
{
    connected_peer connected = connect_to_peer("echo");
    connection& link = connected.link;
    ASSERT_GT(link.socket, 0);
    // Sent through the plain socket so that four echoed bytes are waiting before the connection
    // appears to have a TLS object.
    ASSERT_EQ(socket_write(link.socket, "echo"), 4);
    ASSERT_EQ(socket_select(link.socket, 5, 0), 1);
    // Stand-ins only: nothing may be done through them while no TLS layer is built in.
    alignas(16) static char fake[64];
    link.client = reinterpret_cast<ssl_st*>(fake);
    char buffer[8] = {};
    // Fails although data is waiting: falling back to the socket would pass plain bytes off as TLS
    // traffic.
    EXPECT_EQ(connection_read(&link, buffer, 4), -1);
    EXPECT_EQ(connection_write(&link, "data", 4), -1);
    EXPECT_EQ(link.received, 0u);
    // Taken out again before the plain read and the close, so that neither is handed the fake
    // object.
    link.client = nullptr;
    EXPECT_EQ(connection_read(&link, buffer, 4), 4);  // the peer's bytes were left where they were
    EXPECT_STREQ(buffer, "echo");
    connection_close(&link, 1);
}

TEST_F(net_test, security_trace_points_write_debug_lines)
{
    logged();
    security_lock(0, "configuration");
    security_unlock(7, "close");
    security_lock(-1, "build_context");
    // The name goes in front and the number is printed unsigned, so -1 shows as 4294967295, just
    // as in the socket traces.
    std::vector<std::string> expected = {"configuration_security_lock(0)", "close_security_unlock(7)",
                                         "build_context_security_lock(4294967295)"};
    EXPECT_EQ(logged(), expected);
    EXPECT_EQ(tls_debug, 0);
}

}  // namespace
