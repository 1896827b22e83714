// Helpers of the depot tests: running the ostrel-depot program, making a depot with fast hashes,
// and a private PostgreSQL cluster on a loopback port for the length of a test.
#pragma once

#include <string>
#include <vector>

struct command_result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs build/ostrel-depot with the words, standard input from the given text; waits for its end.
command_result run_depot(const std::vector<std::string>& words, const std::string& input = "");

// Replaces (or adds) one "key = value" line of DIR/depot.conf.
void set_depot_setting(const std::string& directory, const std::string& key, const std::string& value);

// init of a new depot with cheap hashes (tests verify many secrets); extra words go to init.
void make_depot(const std::string& directory, const std::vector<std::string>& extra = {});
// add-account; the printed key.
std::string add_account(const std::string& directory, const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned free_port();

// initdb into a directory of its own and pg_ctl on a free loopback port, as an unprivileged user
// when the tests run as root; stopped and removed on destruction. url() is empty when it did not start.
struct postgresql_cluster {
    std::string directory;
    std::string password = "cluster-test-password";
    unsigned port = 0;
    bool running = false;
    postgresql_cluster();
    ~postgresql_cluster();
    postgresql_cluster(const postgresql_cluster&) = delete;
    postgresql_cluster& operator=(const postgresql_cluster&) = delete;
    std::string url() const;
    // Points a depot's settings at this cluster.
    void configure(const std::string& depot_directory) const;
};

// A program started in the background with its standard output and error in files; ended with
// SIGTERM (and waited for) on destruction unless stopped before.
struct background_process {
    int pid = -1;
    std::string error_file;
    background_process(const std::vector<std::string>& words, const std::string& output_file,
                       const std::string& error_file);
    ~background_process();
    background_process(const background_process&) = delete;
    background_process& operator=(const background_process&) = delete;
    // Waits until something accepts connections on the loopback port (false after 60 s or an exit).
    bool wait_for_port(unsigned port);
    bool running();
    // Sends the signal and gives the exit status (128 + signal when it was killed by it).
    int stop(int signal);
    std::string errors() const;
};

// ostrel-depot serve DIR, its request log in log_file.
struct depot_process : background_process {
    depot_process(const std::string& directory, const std::string& log_file);
    // With --port, one of several serve processes of one depot.
    depot_process(const std::string& directory, const std::string& log_file, unsigned port);
    // Waits for the line serve writes once it listens with its signal handlers in place.
    bool wait_until_serving();
};

// Debian's nginx in the foreground with a configuration file.
struct nginx_process : background_process {
    nginx_process(const std::string& configuration, const std::string& prefix);
};

// curl with the words (the URL among them); the status and the body.
struct curl_result {
    int status = 0;
    std::string body;
};
curl_result curl(const std::vector<std::string>& words);

// curl left running in the background.
struct background_curl : background_process {
    explicit background_curl(const std::vector<std::string>& words);
};
