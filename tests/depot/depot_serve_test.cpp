// ostrel-depot serve on loopback, asked by real clients: curl, the library's own client and, in
// front of it, Debian's nginx with the configuration that nginx-config prints.
#include "depot/depot.h"
#include "foundation/memory.h"
#include "json/json.h"
#include "platform/platform.h"
#include "rest/rest.h"
#include "tests/depot/depot_test_support.h"
#include "tests/support/test_support.h"
#include "tls/tls.h"
#include "tls/tls_material.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <algorithm>

namespace fs = std::filesystem;

namespace {

// Runs the depot server as a process of its own, sends it requests over real sockets and checks
// the answers, the request log, the stored rows and the CPU time used. Most tests use the fixture,
// whose start has to come first: it builds and fills the depot, launches the server, waits for it
// and leaves key and base, from which the requests are put together. The test with two servers
// does this set-up itself, as both share one depot. Service answers are judged by their auth text
// as well as their status, because a refused login also comes with status 200.
constexpr const char* depot_password = "Harbour 7 Lantern";
const std::string package_name = "vorn64mysql-win11.json";

// Takes over a string the library allocated: copies it, then releases it with liberate. Null
// becomes an empty string, so the result can be written to a file or compared without a check.
std::string taken_text(char* text)
{
    std::string copy = text != nullptr ? text : "";
    liberate(text);
    return copy;
}

// A final newline adds no empty line: "a\nb\n" gives two lines, and so does "a\nb". Empty text
// gives none, so the size of the result can be used as a count of log lines or rows. A carriage
// return stays at the end of its line.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Cuts the auth value out without parsing JSON: the body must begin with exactly the 9 characters
// of the prefix, and the value runs to the next quote. {"auth":"session 12"} gives "session 12".
// Any other body comes back after "(none) ", so a failed comparison shows what was really
// answered.
std::string auth_of_text(const std::string& body)
{
    std::string prefix = "{\"auth\":\"";
    if (body.rfind(prefix, 0) != 0) return "(none) " + body;
    return body.substr(prefix.size(), body.find('"', prefix.size()) - prefix.size());
}

// Nothing is launched on construction: each test calls start itself, since the engine, TLS and
// hash strength differ from test to test.
class depot_serving : public testing::Test {
  protected:
    // Members are destroyed in reverse order, so the server goes before the cluster it may be
    // using, and the scratch directory that holds their files goes last. Keep this order.
    scratch_directory scratch;
    std::unique_ptr<postgresql_cluster> cluster;
    std::unique_ptr<depot_process> server;
    // The secret alice logs in with, as returned when the account was added.
    std::string key;
    // Scheme, host and port without a closing slash; tests append paths that begin with one.
    std::string base;

    // A depot with one account, the depot user and one package, served over plain HTTP, or over
    // HTTPS with the TLS configuration init wrote.
    void start(bool postgresql = false, bool tls = false, const std::string& iterations = "")
    {
        make_depot("depot");
        // Set before the depot password is stored below, because the strength has to be known when
        // that password is hashed.
        if (!iterations.empty()) set_depot_setting("depot", "hash_iterations", iterations);
        if (postgresql) {
            cluster = std::make_unique<postgresql_cluster>();
            ASSERT_TRUE(cluster->running) << read_file(cluster->directory + "/server.log");
            // Comes before the account and the password are added, so that they are stored in the
            // database the server will use.
            cluster->configure("depot");
        }
        unsigned port = free_port();
        set_depot_setting("depot", "port", std::to_string(port));
        // The depot is created with TLS configured, so plain HTTP means emptying the setting.
        if (!tls) set_depot_setting("depot", "tls", "");
        set_depot_setting("depot", "threads", "4");
        key = add_account("depot", "alice");
        ASSERT_EQ(run_depot({"set-depot-password", "depot", "mirror"}, std::string(depot_password) + "\n").status, 0);
        write_file("depot/current/" + package_name, "{\"n\":\"wvorn64\",\"payload\":\"" + std::string(100000, 'x') + "\"}");
        // These 64 bytes are no real signature and would not verify. Tests on this file only
        // compare the bytes or the status; the test that verifies signatures publishes its own
        // packages first.
        write_file("depot/current/" + package_name + ".sig", std::string(64, 's'));
        write_file("depot/files/ostrel-win11", "program bytes");
        fs::create_directory("rest");
        server = std::make_unique<depot_process>("depot", "serve.log");
        // Without this wait the first request could arrive before the server listens. On failure
        // its log and error output explain why.
        ASSERT_TRUE(server->wait_until_serving()) << read_file("serve.log") << server->errors();
        // HTTPS uses the name localhost because clients compare the host they asked for with the
        // names in the certificate.
        base = (tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port);
    }

    // Reads the same shape as auth_of_text, from a curl result; a change to the answer's format
    // touches both.
    std::string auth_of(const curl_result& result)
    {
        std::string prefix = "{\"auth\":\"";
        if (result.body.rfind(prefix, 0) != 0) return "(none) " + result.body;
        return result.body.substr(prefix.size(), result.body.find('"', prefix.size()) - prefix.size());
    }
};

TEST_F(depot_serving, curl_gets_each_answer)
{
    start();
    struct service_case {
        std::string query;
        int status;
        std::string auth_prefix;
    };
    // A wrong secret is answered with status 200 and "forbidden" in the body. %61 is the letter a,
    // so the third row is alice again and shows that the query is decoded before the account is
    // looked up.
    const service_case cases[] = {
        {"action=login&user=alice&secret=" + key, 200, "session "},
        {"action=login&user=alice&secret=wrong", 200, "forbidden"},
        {"action=login&user=%61lice&secret=" + key, 200, "session "},
        {"action=check&account=alice&product=ostrel&version=1.1.3&stamp=21/06/2025", 200, "1.1.3"},
        {"action=clone&subject=beam&auth=x", 501, "not implemented"},
        {"action=unknown", 400, ""},
    };
    for (const service_case& each : cases) {
        curl_result result = curl({base + "/yst/api.php?" + each.query});
        EXPECT_EQ(result.status, each.status) << each.query;
        // An empty prefix means that only the status is checked.
        if (!each.auth_prefix.empty()) {
            // Searching backwards from position 0 can match only at the very start, so a result of
            // 0 means "begins with". The text after "session " is not known in advance.
            EXPECT_EQ(auth_of(result).rfind(each.auth_prefix, 0), 0u) << result.body;
        }
    }

    std::string package_url = base + "/ostrel/depot/current/" + package_name;
    curl_result refused = curl({"-D", "headers.txt", package_url});
    EXPECT_EQ(refused.status, 401);
    // A 401 has to carry this header, as it tells a client which kind of login is wanted.
    EXPECT_NE(read_file("headers.txt").find("WWW-Authenticate: Basic realm="), std::string::npos);
    // The second round sends a password that was accepted a moment ago, so the repeated login is
    // covered as well as the first.
    for (int round = 0; round < 2; round++) {
        curl_result package = curl({"-u", std::string("mirror:") + depot_password, package_url});
        EXPECT_EQ(package.status, 200);
        EXPECT_EQ(package.body, read_file("depot/current/" + package_name)) << round;
    }
    EXPECT_EQ(curl({"-u", "mirror:wrong", package_url}).status, 401);
    EXPECT_EQ(curl({"-u", std::string("mirror:") + depot_password, package_url + ".sig"}).body, std::string(64, 's'));
    EXPECT_EQ(curl({base + "/ostrel-win11"}).body, "program bytes");
    EXPECT_EQ(curl({base + "/ostrel-win12"}).status, 404);
    // The ways out of the directory come plain, with an encoded slash, and with dots and slash
    // encoded, the last path through the program files instead of the packages.
    for (const char* path : {"/ostrel/depot/current/../depot.conf", "/ostrel/depot/current/..%2Fdepot.conf",
                             "/ostrel/depot/current/%2e%2e%2fdepot.conf", "/ostrel-..%2Fdepot.conf"}) {
        // curl would resolve ".." itself before sending; --path-as-is makes the path reach the
        // server as written.
        curl_result result = curl({"--path-as-is", "-u", std::string("mirror:") + depot_password, base + path});
        EXPECT_TRUE(result.status == 404 || result.status == 400) << path << " " << result.status;
        // This is the name of a setting, so finding it in a body would mean that depot.conf had
        // been sent.
        EXPECT_EQ(result.body.find("hash_iterations"), std::string::npos) << path;
    }
}

TEST_F(depot_serving, the_library_client_logs_in_and_downloads)
{
    start();
    rest_header* accept = rest_create_header("Accept", "application/json");
    std::string login = base + "/yst/api.php?action=login&user=alice&secret=" + key;
    rest_response* answer = rest_client_get_request(login.c_str(), nullptr, "QXTW10a", accept);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->status, 200);
    ASSERT_NE(answer->body, nullptr);
    // The client leaves the body in a file, and body is the path of that file, not the text. The
    // path is still needed for the removal, so the response is dropped last.
    json_node* document = json_load_document(answer->body);
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(std::string(json_find_value(document, "auth")).rfind("session ", 0), 0u);
    json_free(document);
    fs::remove(answer->body);
    rest_drop_response(answer);

    std::string package_url = base + "/ostrel/depot/current/" + package_name;
    rest_response* package = rest_client_get_request(package_url.c_str(), nullptr, "QXTW10a",
                                                     rest_basic_header("mirror", depot_password));
    ASSERT_NE(package, nullptr);
    EXPECT_EQ(package->status, 200);
    ASSERT_NE(package->body, nullptr);
    EXPECT_EQ(read_file(package->body), read_file("depot/current/" + package_name));
    fs::remove(package->body);
    rest_drop_response(package);
    // The removal above must have hit the client's own copy; the package in the depot has to
    // survive it.
    EXPECT_TRUE(file_exists("depot/current/" + package_name));
}

TEST_F(depot_serving, curl_over_https_trusts_the_depots_authority)
{
    start(false, true);
    const std::vector<std::string> trust{"--cacert", "depot/tls/authority.pem"};
    // Puts the authority option in front of the given words, so every request made through it
    // checks the server's certificate against the depot's own authority.
    auto trusted = [&](std::vector<std::string> words) {
        words.insert(words.begin(), trust.begin(), trust.end());
        return curl(words);
    };
    curl_result login = trusted({base + "/yst/api.php?action=login&user=alice&secret=" + key});
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(auth_of(login).rfind("session ", 0), 0u) << login.body;
    // A check without account, product or version still gets the version.
    EXPECT_EQ(auth_of(trusted({base + "/yst/api.php?action=check"})), "1.1.3");
    std::string package_url = base + "/ostrel/depot/current/" + package_name;
    curl_result package = trusted({"-u", std::string("mirror:") + depot_password, package_url});
    EXPECT_EQ(package.status, 200);
    EXPECT_EQ(package.body, read_file("depot/current/" + package_name));
    // Encryption does not replace the password: a package still needs it over HTTPS.
    EXPECT_EQ(trusted({package_url}).status, 401);
    // Without the depot's authority curl refuses the certificate, and the depot goes on serving.
    EXPECT_EQ(curl({base + "/yst/api.php?action=check"}).status, 0);
    // Asked after the broken handshake, to show that it did not disturb the server.
    EXPECT_EQ(trusted({base + "/ostrel-win11"}).body, "program bytes");
    EXPECT_EQ(server->stop(SIGTERM), 0);
}

// The installer's way in: a TLS configuration that names the depot's authority at the valid-cert
// level, so the chain must lead to it and the certificate must name the host asked for.
TEST_F(depot_serving, the_library_client_checks_the_depot_certificate)
{
    start(false, true);
    std::string client_key = taken_text(tls_generate_key_pem(tls_key_ec));
    // The empty braces set every field to zero, so only the subject key and the common name are
    // given.
    tls_certificate_request request{};
    request.subject_key_pem = client_key.c_str();
    request.common_name = "installer";
    write_file("client.key", client_key);
    write_file("client.pem", taken_text(tls_make_certificate_pem(&request)));
    write_file("client.xml", "<tls key='client.key' certificate='client.pem' authority='depot/tls/authority.pem' "
                             "mode='valid-cert'/>\n");
    // Same key and mode, but the client's own certificate is named as the authority. The depot's
    // chain cannot lead to it, so the check must fail.
    write_file("stranger.xml", "<tls key='client.key' certificate='client.pem' authority='client.pem' "
                               "mode='valid-cert'/>\n");
    std::string login = base + "/yst/api.php?action=login&user=alice&secret=" + key;
    rest_response* answer = rest_client_get_request(login.c_str(), "client.xml", "QXTW10a", nullptr);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->status, 200);
    ASSERT_NE(answer->body, nullptr);
    EXPECT_NE(read_file(answer->body).find("\"auth\":\"session "), std::string::npos);
    fs::remove(answer->body);
    rest_drop_response(answer);

    std::string package_url = base + "/ostrel/depot/current/" + package_name;
    rest_response* package = rest_client_get_request(package_url.c_str(), "client.xml", "QXTW10a",
                                                     rest_basic_header("mirror", depot_password));
    ASSERT_NE(package, nullptr);
    EXPECT_EQ(package->status, 200);
    ASSERT_NE(package->body, nullptr);
    EXPECT_EQ(read_file(package->body), read_file("depot/current/" + package_name));
    fs::remove(package->body);
    rest_drop_response(package);

    // A client that trusts another authority never gets an answer from the depot.
    rest_response* refused = rest_client_get_request(login.c_str(), "stranger.xml", "QXTW10a", nullptr);
    // A failed handshake still gives a response object. Its status is 599 or higher, apart from
    // the ones the depot itself answers with.
    ASSERT_NE(refused, nullptr);
    EXPECT_GE(refused->status, 599);
    rest_drop_response(refused);
    // The client ran inside the test process, so the configurations it loaded are dropped here and
    // not left for the next test.
    tls_configuration_purge();
    tls_drop_settings();
}

TEST_F(depot_serving, one_log_line_per_request_without_secrets_then_sigterm_ends_with_0)
{
    start();
    curl({base + "/yst/api.php?action=login&user=alice&secret=" + key});
    curl({"-u", std::string("mirror:") + depot_password, base + "/ostrel/depot/current/" + package_name});
    curl({"-u", "mirror:guessed-secret", base + "/ostrel/depot/current/" + package_name});
    curl({"-X", "POST", base + "/yst/api.php?action=check"});
    // The server is ended before its log is read, so the log is complete; stop also gives the exit
    // status.
    EXPECT_EQ(server->stop(SIGTERM), 0);
    std::vector<std::string> lines = lines_of(read_file("serve.log"));
    ASSERT_EQ(lines.size(), 4u) << read_file("serve.log");
    // The values of user and secret are blanked while their names stay, so the kind of request can
    // still be read.
    EXPECT_NE(lines[0].find(" 127.0.0.1 GET /yst/api.php?action=login&user=&secret= 200 "), std::string::npos) << lines[0];
    // A line ends with the status and the number of body bytes, here the size of the package file.
    std::string size = std::to_string(fs::file_size("depot/current/" + package_name));
    EXPECT_NE(lines[1].find(" GET /ostrel/depot/current/" + package_name + " 200 " + size), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find(" 401 "), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find(" POST /yst/api.php?action=check 405 "), std::string::npos) << lines[3];
    std::string everything = read_file("serve.log") + server->errors();
    char* basic = rest_basic_authorization("mirror", depot_password);
    // The password is looked for both as typed and in the encoded form that travels in the
    // Authorization header. The guessed password must not appear either, as a mistyped one may be
    // close to the real one.
    for (const std::string& secret : {key, std::string(depot_password), std::string(basic), std::string("guessed-secret")})
        EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
    liberate(basic);
}

// Requests the server refuses before the depot sees them get their line too, masked as the others.
TEST_F(depot_serving, refused_requests_are_logged_with_their_secrets_masked)
{
    start();
    // 102,400 bytes, more than the server takes as a request body.
    write_file("big.txt", std::string(100 * 1024, 'b'));
    struct refused_case {
        // The words handed to curl; each case brings its own URL.
        std::vector<std::string> words;
        int status;
        std::string line;  // what the request's log line holds
    };
    // Each row trips a different limit or rule. In the first, the user part of the absolute target
    // becomes * and so does the last piece, which has no name to keep. In the second, the logged
    // target is cut after 512 characters, the slash and 511 letters, and "..." marks the cut. The
    // closing 0 says that no body bytes are logged for a refusal.
    const refused_case cases[] = {
        {{"-X", "PATCH", "--request-target", "http://mirror:" + key + "@h/yst/api.php?action=login&secret=" + key + "&" + key,
          base},
         501,
         " 127.0.0.1 PATCH http://*@h/yst/api.php?action=login&secret=&* 501 0"},
        {{base + "/" + std::string(20000, 'p')}, 414, " GET /" + std::string(511, 'p') + "... 414 0"},
        {{"-H", "X-Big: " + std::string(20000, 'y'), base + "/yst/api.php?action=check&secret=" + key}, 431,
         " GET /yst/api.php?action=check&secret= 431 0"},
        {{"-H", "Content-Type: text/plain", "--data-binary", "@big.txt", base + "/yst/api.php?secret=" + key}, 413,
         " POST /yst/api.php?secret= 413 0"},
        {{base + "/yst/api.php?secret=" + key + "&q=%3Cscript%3E"}, 400, " GET /yst/api.php?secret=&q= 400 0"},
    };
    // Requests go out one after the other, so line n of the log belongs to case n.
    for (const refused_case& entry : cases)
        EXPECT_EQ(curl(entry.words).status, entry.status) << entry.line;
    EXPECT_EQ(server->stop(SIGTERM), 0);
    std::string log = read_file("serve.log");
    std::vector<std::string> lines = lines_of(log);
    // Has to stop the test on a mismatch, because the loop below uses the line number as an index
    // into cases.
    ASSERT_EQ(lines.size(), std::size(cases)) << log;
    for (std::size_t at = 0; at < lines.size(); at++)
        EXPECT_NE(lines[at].find(cases[at].line), std::string::npos) << lines[at];
    EXPECT_EQ((log + server->errors()).find(key), std::string::npos);
}

// A second serve on the port: the library's failure line once on standard output (the request log
// stays free of anything else), the depot's own line naming the port on standard error.
TEST_F(depot_serving, a_port_in_use_is_named_once)
{
    start();
    std::string port = base.substr(base.rfind(':') + 1);
    // Reads the same depot.conf as the running server and so asks for the same port.
    command_result second = run_depot({"serve", "depot"});
    EXPECT_EQ(second.status, 1);
    // Compared as a whole, so a repeated or additional line fails too. Number and text come from
    // the system's own error code because they differ between platforms.
    EXPECT_EQ(second.out, "\ninstall:error:" + std::to_string(EADDRINUSE) + ":socket_listen:" + std::strerror(EADDRINUSE) + "\n");
    EXPECT_EQ(second.err, "ostrel-depot: serve: port " + port + " cannot be listened on (is another program using it?)\n");
    // The failed second start must leave the first server alone.
    EXPECT_TRUE(server->running());
}

TEST_F(depot_serving, sigint_ends_with_0_too)
{
    start();
    // The other way to end the server, as Ctrl-C in a terminal does it.
    EXPECT_EQ(server->stop(SIGINT), 0);
}

// A client that takes a large package slowly holds one worker; a login meanwhile is answered while
// that download is still running. (How quickly is measured by bench/depot_login_bench.sh.)
TEST_F(depot_serving, a_slow_download_does_not_hold_up_a_login)
{
    start();
    {
        std::FILE* large = std::fopen(("depot/current/vorn64odbc-win11.json"), "wb");
        ASSERT_NE(large, nullptr);
        // Writing one byte at the last position makes a file of 1 GiB (1,073,741,824 bytes) that
        // takes almost no disk space where sparse files are supported.
        std::fseek(large, (1LL << 30) - 1, SEEK_SET);
        std::fputc('}', large);
        std::fclose(large);
    }
    // At 1 MiB a second the file takes about 17 minutes, so the download cannot finish during the
    // logins.
    background_curl slow({"--limit-rate", "1M", "-u", std::string("mirror:") + depot_password, "-o", "slow.part",
                          base + "/ostrel/depot/current/vorn64odbc-win11.json"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for the first bytes, so the transfer has really begun, and gives up after 60 seconds.
    // Existence is asked first because file_size throws for a missing file.
    while ((!file_exists("slow.part") || fs::file_size("slow.part") == 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(file_exists("slow.part"));
    for (int round = 0; round < 3; round++) {
        curl_result login = curl({base + "/yst/api.php?action=login&user=alice&secret=" + key});
        EXPECT_EQ(login.status, 200);
        EXPECT_EQ(auth_of(login).rfind("session ", 0), 0u);
    }
    // Still running and still incomplete: the three logins were answered during the download, not
    // after it.
    EXPECT_TRUE(slow.running());
    EXPECT_LT(fs::file_size("slow.part"), 1ULL << 30);
}

// CPU seconds (user and system) the process has used so far, from /proc.
double process_cpu_seconds(int pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so counting starts after the last closing one.
    std::size_t end = stat.rfind(')');
    // The file could not be read, for instance because the process is gone.
    if (end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    double ticks = 0;
    // The first field after the name is number 3. Fields 14 and 15 are user and system time in
    // clock ticks: 150 and 50 at 100 ticks a second give 2.0 seconds.
    for (int index = 3; fields >> field; index++) {
        if (index == 14 || index == 15) ticks += std::stod(field);
        if (index == 15) break;
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One curl run over many URLs (a connection each, as the server closes every one); the statuses.
std::vector<int> curl_statuses(const std::vector<std::string>& urls, const std::string& user = "",
                               const std::string& list = "urls.curl", bool parallel = false)
{
    std::string config;
    // curl pairs each url with an output, so every URL needs its own. With the bodies thrown away,
    // only the status lines remain in the output.
    for (const std::string& url : urls) config += "url = \"" + url + "\"\noutput = \"/dev/null\"\n";
    write_file(list, config);
    std::vector<std::string> words{"curl", "-s", "-w", "%{http_code}\\n", "--max-time", "120", "-K", list};
    if (!user.empty()) words.insert(words.end(), {"-u", user});
    // Up to 50 transfers run at once; otherwise they run in turn and each asks for its connection
    // to be closed.
    if (parallel) words.insert(words.end(), {"--parallel", "--parallel-max", "50"});
    else words.insert(words.end(), {"-H", "Connection: close"});
    std::vector<char*> arguments;
    // These pointers lead into the strings in words, so words must not change from here until the
    // call returns. The null pointer marks the end of the list.
    for (std::string& word : words) arguments.push_back(word.data());
    arguments.push_back(nullptr);
    // The output file is named after the list, so two runs at the same time need different list
    // names.
    platform_spawn(const_cast<const char* const*>(arguments.data()), (list + ".out").c_str(), true);
    std::vector<int> statuses;
    // A request that got no answer is printed by curl as 000 and becomes 0 here.
    for (const std::string& line : lines_of(read_file(list + ".out"))) statuses.push_back(std::atoi(line.c_str()));
    return statuses;
}

// With the slow hash at full strength, a login and a package download each cost the serving
// process far less than one slow hash: keys are fast hashes, the depot password is checked once.
TEST_F(depot_serving, logins_and_downloads_cost_the_server_little_cpu)
{
    start(false, false, "600000");
    constexpr int count = 200;
    std::vector<std::string> logins(count, base + "/yst/api.php?action=login&user=alice&secret=" + key);
    // The signature has only 64 bytes, so the figure shows what checking a request costs and not
    // what sending a large body costs.
    std::vector<std::string> downloads(count, base + "/ostrel/depot/current/" + package_name + ".sig");
    // The first download pays the one slow hash; it is not what is measured.
    ASSERT_EQ(curl({"-u", std::string("mirror:") + depot_password, downloads[0]}).status, 200);
    double before = process_cpu_seconds(server->pid);
    std::vector<int> login_statuses = curl_statuses(logins);
    double after_logins = process_cpu_seconds(server->pid);
    std::vector<int> download_statuses = curl_statuses(downloads, std::string("mirror:") + depot_password);
    double after_downloads = process_cpu_seconds(server->pid);
    // The CPU figures mean something only if all 200 requests were really answered.
    EXPECT_EQ(std::count(login_statuses.begin(), login_statuses.end(), 200), count);
    EXPECT_EQ(std::count(download_statuses.begin(), download_statuses.end(), 200), count);
    // 0.002 seconds each allows 0.4 seconds for all 200. With a slow hash of about a sixth of a
    // second for every request it would be over 30.
    EXPECT_LT((after_logins - before) / count, 0.002) << after_logins - before << " s for " << count << " logins";
    EXPECT_LT((after_downloads - after_logins) / count, 0.002)
        << after_downloads - after_logins << " s for " << count << " downloads";
}

// A client guessing the depot password as fast as it can, 50 guesses at once, costs a few slow
// hashes, not one each; its answers are held back (by the server's loop, not its workers) and the
// real depot user's downloads and logins go on beside it.
TEST_F(depot_serving, a_wrong_password_flood_beside_a_real_login)
{
    start(false, false, "600000");
    std::string package_url = base + "/ostrel/depot/current/" + package_name;
    // The real password is accepted once before the flood begins, and its slow hash is left out of
    // the measurement.
    ASSERT_EQ(curl({"-u", std::string("mirror:") + depot_password, package_url}).status, 200);
    double before = process_cpu_seconds(server->pid);
    std::vector<std::string> guesses(100, package_url);
    // Until the join below only EXPECT is used: leaving the test early would destroy a thread that
    // is still running, which ends the program.
    std::thread flood([&] {
        // A list name of its own keeps this run's files apart from those of other runs.
        std::vector<int> statuses = curl_statuses(guesses, "mirror:guess", "flood.curl", true);
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 100);
    });
    // Both kinds of real request are made while wrong guesses come in, and each has to succeed at
    // once, without a retry.
    for (int round = 0; round < 20; round++) {
        EXPECT_EQ(curl({"-u", std::string("mirror:") + depot_password, package_url}).status, 200);
        EXPECT_EQ(auth_of(curl({base + "/yst/api.php?action=login&user=alice&secret=" + key})).rfind("session ", 0),
                  0u);
    }
    // The flood has to be over before the CPU time is read, or part of its cost would be missing.
    flood.join();
    // One slow hash at this strength is about a sixth of a second; 100 of them would be 15 s. The
    // bound leaves room for 100 handshakes in the sanitizer build (about 6 s there).
    EXPECT_LT(process_cpu_seconds(server->pid) - before, 10.0);
}

// Packages are published again and again while a client downloads package and signature pairs, as
// the installer does: every pair verifies, and every answer's length is that of its body.
TEST_F(depot_serving, publishing_during_downloads_never_splits_a_pair)
{
    start();
    // Two packages with different folder names, the second longer by 20,000 spaces, so that a
    // length or signature taken from the other one is noticed.
    const std::string packages[] = {
        "{\"n\":\"wvorn64\",\"i\":1,\"t\":1700000000,\"e\":\"X25519\",\"d\":[{\"n\":\"bin/\",\"o\":16877,"
        "\"t\":1700000000,\"s\":4096,\"d\":[]}]}",
        "{\"n\":\"wvorn64\",\"i\":1,\"t\":1700000000,\"e\":\"X25519\",\"d\":[{\"n\":\"lib/\",\"o\":16877,"
        "\"t\":1700000000,\"s\":4096,\"d\":[]}]}" + std::string(20000, ' '),
    };
    // Published once before the downloads begin, so that the first pair already has a real
    // signature in place of the one start wrote.
    write_file(package_name, packages[0]);
    ASSERT_EQ(run_depot({"publish", "depot", package_name}).status, 0);
    std::atomic<bool> publishing{true};
    std::atomic<int> published{0};
    std::thread publisher([&] {
        for (int round = 1; round <= 12; round++) {
            // Odd rounds publish the second package and even rounds the first. As the first is
            // already in place, each of the 12 rounds changes the content.
            write_file(package_name, packages[round % 2]);
            if (run_depot({"publish", "depot", package_name}).status == 0) published++;
        }
        publishing = false;
    });
    std::string package_url = base + "/ostrel/depot/current/" + package_name;
    std::string user = std::string("mirror:") + depot_password;
    int pairs = 0;
    // Goes on for as long as packages are being published, and until at least 5 pairs are read
    // even if publishing ends early.
    while (publishing || pairs < 5) {
        curl_result package = curl({"-u", user, "-D", "package.headers", package_url});
        ASSERT_EQ(package.status, 200);
        write_file("pair.json", package.body);
        // A publish may fall between the two requests; the signature must still belong to the
        // package fetched before it.
        curl_result signature = curl({"-u", user, package_url + ".sig"});
        ASSERT_EQ(signature.status, 200);
        write_file("pair.json.sig", signature.body);
        EXPECT_EQ(tls_verify_file("depot/signing-public.pem", "pair.json", "pair.json.sig"), 0) << pairs;
        // A body that mixes both packages, or is cut short, equals neither.
        EXPECT_TRUE(package.body == packages[0] || package.body == packages[1]) << package.body.size();
        // The carriage return closes the number: without it a body of 119 bytes would also match a
        // header that says 1190.
        EXPECT_NE(read_file("package.headers").find("Content-Length: " + std::to_string(package.body.size()) + "\r"),
                  std::string::npos);
        pairs++;
    }
    publisher.join();
    // Publishing must not fail because files are being downloaded at the same moment.
    EXPECT_EQ(published.load(), 12);
    EXPECT_GT(pairs, 5);
}

// Adds the engine name as a parameter, so the same test runs once for each engine on a fresh
// depot.
class depot_serving_engines : public depot_serving, public testing::WithParamInterface<const char*> {};

TEST_P(depot_serving_engines, each_install_request_is_one_registration)
{
    // The parameter is a C string; made a std::string, it is compared by its text and not by its
    // address.
    start(std::string(GetParam()) == "postgresql");
    // Decoded, the second name closes a quoted SQL value and adds a statement, and the third holds
    // a quote and a backslash, which JSON has to escape.
    const char* hosts[] = {"alpha", "b%27%3B%20DROP%20TABLE%20accounts%3B--", "gamma%22%5C"};
    for (const char* host : hosts) {
        curl_result result = curl({base + "/yst/api.php?action=install&product=wvorn64-install&system=win11"
                                          "&database=mysql&account=alice&hostname=" + host + "&domain=example.org"});
        EXPECT_EQ(auth_of(result), "registered") << result.body;
    }
    // No account called mallory was added. The answer is the same as for alice, but the list below
    // has only alice's three rows.
    EXPECT_EQ(auth_of(curl({base + "/yst/api.php?action=install&product=wvorn64-install&account=mallory"})),
              "registered");
    command_result listed = run_depot({"registrations", "depot"});
    std::vector<std::string> lines = lines_of(listed.out);
    ASSERT_EQ(lines.size(), 3u) << listed.out << listed.err;
    // The names as they must be stored: decoded, otherwise unchanged, and in the order the
    // requests were sent.
    const char* stored[] = {"alpha", "b'; DROP TABLE accounts;--", "gamma\"\\"};
    for (std::size_t index = 0; index < lines.size(); index++) {
        // Each row is a JSON document on a line of its own; parsing it shows that the quote and
        // the backslash were written properly.
        json_node* row = json_load_text(lines[index].c_str());
        ASSERT_NE(row, nullptr) << lines[index];
        EXPECT_STREQ(json_find_value(row, "hostname"), stored[index]);
        EXPECT_STREQ(json_find_value(row, "peer"), "127.0.0.1");
        // The request said wvorn64-install; the part after the dash is listed as the nature.
        EXPECT_STREQ(json_find_value(row, "nature"), "install");
        json_free(row);
    }
    // The accounts table is still there: the login works.
    EXPECT_EQ(auth_of(curl({base + "/yst/api.php?action=login&user=alice&secret=" + key})).rfind("session ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(engines, depot_serving_engines, testing::Values("sqlite", "postgresql"));

// Two serve processes (two ports stand in for two hosts) share one PostgreSQL database and one
// package directory behind nginx: installs through nginx go on while one process is killed and
// started again, and each is stored once.
TEST(depot_hosts, two_serve_processes_behind_nginx_survive_one_killed)
{
    scratch_directory scratch;
    make_depot("depot");
    postgresql_cluster cluster;
    ASSERT_TRUE(cluster.running) << read_file(cluster.directory + "/server.log");
    cluster.configure("depot");
    // The two servers speak plain HTTP, and HTTPS is spoken by nginx in front of them.
    set_depot_setting("depot", "tls", "");
    set_depot_setting("depot", "threads", "2");
    set_depot_setting("depot", "trusted_proxy", "127.0.0.1");
    std::string key = add_account("depot", "alice");
    ASSERT_EQ(run_depot({"set-depot-password", "depot", "mirror"}, std::string(depot_password) + "\n").status, 0);
    write_file("depot/current/" + package_name, "{\"n\":\"wvorn64\"}");
    fs::create_directory("rest");
    unsigned ports[] = {free_port(), free_port()};
    // Both servers read the same depot.conf, so each is given its port here instead of through the
    // setting. The first is held by pointer because it is replaced later.
    auto first = std::make_unique<depot_process>("depot", "serve-1.log", ports[0]);
    depot_process second("depot", "serve-2.log", ports[1]);
    ASSERT_TRUE(first->wait_until_serving()) << first->errors();
    ASSERT_TRUE(second.wait_until_serving()) << second.errors();
    unsigned front_port = free_port();
    command_result config = run_depot({"nginx-config", "depot", "--listen", "127.0.0.1:" + std::to_string(front_port),
                                       "--user", platform_user_name(), "--upstream",
                                       "127.0.0.1:" + std::to_string(ports[0]), "--upstream",
                                       "127.0.0.1:" + std::to_string(ports[1])});
    ASSERT_EQ(config.status, 0) << config.err;
    write_file("nginx.conf", config.out);
    // Absolute paths, because nginx resolves relative ones against its own prefix directory.
    nginx_process nginx(fs::absolute("nginx.conf").string(), fs::absolute("depot").string());
    ASSERT_TRUE(nginx.wait_for_port(front_port)) << nginx.errors();
    std::string front = "https://localhost:" + std::to_string(front_port);
    int answered = 0;
    // Numbers the hosts h0, h1 and so on, and counts only the requests answered with 200.
    auto install = [&](int index) {
        curl_result result = curl({"--cacert", "depot/tls/authority.pem",
                                   front + "/yst/api.php?action=install&product=wvorn64-install&system=win11"
                                           "&database=mysql&account=alice&hostname=h" + std::to_string(index) +
                                           "&domain=d"});
        EXPECT_EQ(result.status, 200) << index << " " << result.body;
        if (result.status == 200) answered++;
    };
    int index = 0;
    for (; index < 8; index++) install(index);
    // SIGKILL cannot be caught, so the process gets no chance to finish anything. 128 plus the
    // signal number, 137, reports a death by signal.
    EXPECT_EQ(first->stop(SIGKILL), 128 + SIGKILL);
    // With one server gone, nginx has to send all of these to the other, and the client must not
    // see a failure.
    for (; index < 16; index++) install(index);
    EXPECT_EQ(curl({"--cacert", "depot/tls/authority.pem", "-u", std::string("mirror:") + depot_password,
                    front + "/ostrel/depot/current/" + package_name})
                  .status,
              200);
    // Same port, since nginx knows the servers by port, but a new log file, so serve-1.log still
    // shows what the killed process had answered.
    first = std::make_unique<depot_process>("depot", "serve-1b.log", ports[0]);
    ASSERT_TRUE(first->wait_until_serving()) << first->errors();
    for (; index < 24; index++) install(index);
    EXPECT_EQ(answered, 24);
    command_result listed = run_depot({"registrations", "depot"});
    // 24 installs answered and 24 rows stored: none was lost with the killed process, and none was
    // stored twice when nginx turned to the other server.
    EXPECT_EQ(lines_of(listed.out).size(), 24u) << listed.err;
    // Both processes took requests, and the restarted one answers again (nginx sends it requests
    // once its pause after the failure is over).
    EXPECT_NE(read_file("serve-1.log").find("action=install"), std::string::npos);
    EXPECT_NE(read_file("serve-2.log").find("action=install"), std::string::npos);
    // Asked directly on its port, because nginx may still be passing over the restarted server.
    EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(ports[0]) + "/health"}).body, "ok\n");
    EXPECT_EQ(auth_of_text(curl({"--cacert", "depot/tls/authority.pem",
                                 front + "/yst/api.php?action=login&user=alice&secret=" + key})
                               .body)
                  .rfind("session ", 0),
              0u);
}

// The value of a header in a head curl wrote with -D (names in any case), or "" when absent.
std::string header_of(const std::string& head, const std::string& name)
{
    for (const std::string& line : lines_of(head)) {
        // The colon must follow straight after the name, which also passes over the status line.
        // The length check comes first, so neither the index nor the comparison below runs past
        // the line.
        if (line.size() <= name.size() || line[name.size()] != ':') continue;
        if (!std::equal(name.begin(), name.end(), line.begin(),
                        [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            continue;
        std::string value = line.substr(name.size() + 1);
        // Removes the spaces in front and the carriage return at the end: "Vary:
        // Accept-Encoding\r" gives "Accept-Encoding". A blank value ends up empty.
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of(" \r") + 1);
        return value;
    }
    return "";
}

// The two variants of a package are two files: each has its own ETag, and a range of the gzip copy
// (under its If-Range) is a range of the copy's bytes as sent.
TEST_F(depot_serving, the_gzip_copy_is_sent_with_its_coding_its_own_etag_and_its_ranges)
{
    start();
    std::string copy(3000, '\0');
    // Not real gzip data, as nothing here unpacks it. Neighbouring bytes differ, so a range that
    // begins one byte off is noticed.
    for (std::size_t index = 0; index < copy.size(); index++) copy[index] = static_cast<char>(index * 7);
    write_file("depot/current/" + package_name + ".gz", copy);
    std::string url = base + "/ostrel/depot/current/" + package_name;
    std::vector<std::string> user{"-u", std::string("mirror:") + depot_password, "-D", "head.txt"};
    // Each request overwrites head.txt, so the headers are read at once and returned together with
    // the result.
    auto ask = [&](std::vector<std::string> words) {
        words.insert(words.begin(), user.begin(), user.end());
        words.push_back(url);
        curl_result result = curl(words);
        return std::make_pair(result, read_file("head.txt"));
    };
    auto [compressed, compressed_head] = ask({"-H", "Accept-Encoding: gzip"});
    EXPECT_EQ(compressed.status, 200);
    EXPECT_EQ(compressed.body, copy);
    EXPECT_EQ(header_of(compressed_head, "Content-Encoding"), "gzip");
    EXPECT_EQ(header_of(compressed_head, "Vary"), "Accept-Encoding");
    EXPECT_EQ(header_of(compressed_head, "Content-Type"), "application/json");
    // A quality of 0 means that gzip is not acceptable, so merely finding the word gzip in the
    // header is not enough to send the copy.
    auto [plain, plain_head] = ask({"-H", "Accept-Encoding: gzip;q=0, identity"});
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, read_file("depot/current/" + package_name));
    EXPECT_EQ(header_of(plain_head, "Content-Encoding"), "");
    // The plain answer names the header too; otherwise a cache could hand it out without regard to
    // what a client accepts.
    EXPECT_EQ(header_of(plain_head, "Vary"), "Accept-Encoding");
    std::string tag = header_of(compressed_head, "ETag");
    EXPECT_FALSE(tag.empty());
    // With one tag for both, a client could join a part of the copy to a part of the plain
    // package.
    EXPECT_NE(tag, header_of(plain_head, "ETag"));

    // The tag still matches, so the range is honoured: bytes 1000 to 2999 of 3000, which makes
    // 2000 bytes.
    auto [part, part_head] = ask({"-H", "Accept-Encoding: gzip", "-H", "Range: bytes=1000-", "-H", "If-Range: " + tag});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, copy.substr(1000));
    EXPECT_EQ(header_of(part_head, "Content-Range"), "bytes 1000-2999/3000");
    EXPECT_EQ(header_of(part_head, "Content-Encoding"), "gzip");
    // The plain package's tag names another file: the whole copy comes instead of a part.
    auto [whole, whole_head] = ask({"-H", "Accept-Encoding: gzip", "-H", "Range: bytes=1000-", "-H",
                                    "If-Range: " + header_of(plain_head, "ETag")});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, copy);
    // Past the copy's end: 416, whose short text carries no coding.
    auto [beyond, beyond_head] = ask({"-H", "Accept-Encoding: gzip", "-H", "Range: bytes=5000-"});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(header_of(beyond_head, "Content-Encoding"), "");
}

TEST_F(depot_serving, nginx_in_front_serves_the_files_and_passes_the_service_on)
{
    start();
    unsigned port = free_port();
    // No upstream is named this time: the configuration has to find the one server through the
    // depot's own settings.
    command_result config =
        run_depot({"nginx-config", "depot", "--listen", "127.0.0.1:" + std::to_string(port), "--user", platform_user_name()});
    ASSERT_EQ(config.status, 0) << config.err;
    write_file("nginx.conf", config.out);
    nginx_process nginx(fs::absolute("nginx.conf").string(), fs::absolute("depot").string());
    ASSERT_TRUE(nginx.wait_for_port(port)) << nginx.errors();
    std::string front = "https://localhost:" + std::to_string(port);
    std::vector<std::string> trust{"--cacert", "depot/tls/authority.pem"};
    auto with_trust = [&](std::vector<std::string> words) {
        words.insert(words.begin(), trust.begin(), trust.end());
        return curl(words);
    };
    curl_result package = with_trust({"-u", std::string("mirror:") + depot_password,
                                      front + "/ostrel/depot/current/" + package_name});
    EXPECT_EQ(package.status, 200);
    EXPECT_EQ(package.body, read_file("depot/current/" + package_name));
    // gzip_static: the copy beside the package goes to a client that takes gzip, and only to it.
    write_file("depot/current/" + package_name + ".gz", "compressed copy");
    curl_result compressed = with_trust({"-u", std::string("mirror:") + depot_password, "-H", "Accept-Encoding: gzip",
                                         "-D", "head.txt", front + "/ostrel/depot/current/" + package_name});
    EXPECT_EQ(compressed.body, "compressed copy");
    EXPECT_NE(read_file("head.txt").find("Content-Encoding: gzip"), std::string::npos) << read_file("head.txt");
    // curl does not ask for gzip unless told to, so the plain package must come although the copy
    // now lies beside it.
    EXPECT_EQ(with_trust({"-u", std::string("mirror:") + depot_password, front + "/ostrel/depot/current/" + package_name})
                  .body,
              read_file("depot/current/" + package_name));
    // Going through nginx must not loosen the rule: no password and a wrong password are both
    // refused, as they are by the server itself.
    EXPECT_EQ(with_trust({front + "/ostrel/depot/current/" + package_name}).status, 401);
    EXPECT_EQ(with_trust({"-u", "mirror:wrong", front + "/ostrel/depot/current/" + package_name}).status, 401);
    EXPECT_EQ(with_trust({front + "/ostrel-win11"}).body, "program bytes");
    curl_result login = with_trust({front + "/yst/api.php?action=login&user=alice&secret=" + key});
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(auth_of(login).rfind("session ", 0), 0u) << login.body;
    EXPECT_EQ(auth_of(with_trust({front + "/yst/api.php?action=check"})), "1.1.3");
    // The service's log shows the request that came through nginx.
    EXPECT_NE(read_file("serve.log").find("GET /yst/api.php?action=check 200"), std::string::npos);
}

}  // namespace
