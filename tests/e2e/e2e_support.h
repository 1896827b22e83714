// Helpers of the end-to-end tests: one ostrel-depot per suite, initialised in a scratch directory
// with its own test authority, an account, the depot user, the sample product packed and published
// and `serve` listening over TLS on a free loopback port; and per test a sandbox (start directory,
// registry root, settings file) in which build/ostrel-install runs as a user would run it.
#pragma once

#include "tests/depot/depot_test_support.h"
#include "tests/support/test_support.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

constexpr const char* e2e_depot_user = "mirror";
constexpr const char* e2e_depot_password = "Harbour 7 Lantern";
constexpr const char* e2e_database_password = "qrdb-secret";

// The sample product: a small tree like the runtime's (fonts, images, a program, an empty file) and
// one larger file, so that a download takes many TLS records.
void e2e_make_sample(const std::string& directory);
// Relative path -> content ("<directory>" for directories) of a tree.
std::map<std::string, std::string> e2e_tree(const std::string& directory);

struct e2e_depot {
    std::unique_ptr<scratch_directory> scratch;
    std::string directory;      // the depot
    std::string sample;         // the packed tree
    std::string entry_lines;    // what the packer printed per entry: the unpacker prints the same
    std::string key;            // the API key of the account "alice"
    unsigned port = 0;
    std::unique_ptr<depot_process> server;
    bool ready = false;
    std::string problem;

    // settings: extra depot.conf lines; engines: the packages packed and published.
    e2e_depot(const std::map<std::string, std::string>& settings, const std::vector<std::string>& engines);
    std::string host() const { return "localhost:" + std::to_string(port); }
    std::string package(const std::string& engine) const;
    // Request lines logged by serve so far, once there are at least `expected` (waits up to 30 s: a
    // line is written when its answer is done, which may be just after the client ended).
    std::vector<std::string> log_lines(std::size_t expected = 0) const;
    std::vector<std::string> registrations() const;
    // Signs a file with the depot's own key, as publish does, for files placed by hand.
    void sign(const std::string& file) const;
};

struct e2e_result {
    int status = -1;
    std::string out;
    std::string err;
};

struct e2e_sandbox {
    scratch_directory scratch;
    std::string start;
    std::string registry;
    std::string config;
    std::map<std::string, std::string> settings;

    // The settings that reach this depot: its hosts, credentials, authority and signing key.
    explicit e2e_sandbox(const e2e_depot& depot);
    // Writes the settings file and runs the program (the built tool unless given) in the start
    // directory with the registry root and settings file of the sandbox; input is its standard input.
    e2e_result run(const std::vector<std::string>& arguments, const std::string& program = "",
                   const std::string& input = "") const;
    // The same, started and left running: its process id (output in the sandbox's run.out and run.err).
    int start_run(const std::vector<std::string>& arguments, const std::string& program = "") const;
    // Waits for a run started so: its result.
    e2e_result wait_run(int process) const;
    std::vector<std::string> start_entries() const;
    // Values of a registry key (Installation, Environment): name -> data.
    std::map<std::string, std::string> registry_values(const std::string& key) const;
};

// The output with run-dependent parts made fixed: time stamps of working directories ("qxt<N>"),
// the UUID names of received bodies and the start directory's path.
std::string e2e_normalised(std::string text, const std::string& start);
