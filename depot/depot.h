// The ostrel-depot application: a depot directory with its settings and database, the commands that
// administer it, the answers of the service and the package depot, and the server that gives them.
#pragma once

#include <string>

struct depot_database;
struct depot_guard;

// Exit statuses of every command.
constexpr int depot_exit_ok = 0;
constexpr int depot_exit_failure = 1;
constexpr int depot_exit_misuse = 2;

// depot.conf, "key = value" lines; every key is optional and has the default shown.
struct depot_settings {
    std::string listen = "127.0.0.1";
    unsigned port = 8443;
    std::string tls = "tls.xml";  // empty: plain HTTP, for a TLS front end on the same host
    unsigned threads = 8;
    unsigned read_timeout = 30;
    unsigned write_timeout = 30;
    std::string database = "sqlite";  // or a postgresql:// URL
    std::string database_password;
    std::string latest_version = "1.1.3";
    unsigned hash_iterations = 600000;
    std::string server_name = "ostrel-depot";
    // A front end (nginx) at this address names the real client in X-Forwarded-For; nobody else may.
    std::string trusted_proxy;
};

// One open depot: its absolute directory, its settings, its database and, for the answers, what it
// remembers of credentials and peers.
struct depot {
    std::string directory;
    depot_settings settings;
    depot_database* database = nullptr;
    depot_guard* guard = nullptr;
};

// Reads DIR/depot.conf; false with the reason (file and line) in problem.
bool depot_settings_load(const std::string& path, depot_settings* settings, std::string* problem);
// Opens the depot of a directory made by init: settings, then the database. Null with the reason.
depot* depot_open(const std::string& directory, std::string* problem);
depot* depot_close(depot* opened);

// The commands, each with its own argument list (argument 0 is the command word).
int depot_main(int argument_count, char** argument_list);
int depot_init_command(int argument_count, char** argument_list);
int depot_add_account_command(int argument_count, char** argument_list);
int depot_set_depot_password_command(int argument_count, char** argument_list);
int depot_registrations_command(int argument_count, char** argument_list);
int depot_publish_command(int argument_count, char** argument_list);
int depot_publish_tool_command(int argument_count, char** argument_list);
int depot_gc_command(int argument_count, char** argument_list);
int depot_nginx_config_command(int argument_count, char** argument_list);
int depot_serve_command(int argument_count, char** argument_list);

// What a request asks: its method, its path (the target before "?"), its query text (after "?",
// or null), the value of its Authorization header (or null), the peer's address text and the value
// of its Accept-Encoding header (or null).
struct depot_question {
    const char* method;
    const char* path;
    const char* query;
    const char* authorization;
    const char* peer;
    const char* accept_encoding = nullptr;
};

// What the depot answers. A stored file is streamed and kept; text is the body otherwise.
struct depot_answer {
    int status;
    char* reason;
    char* content_type;
    char* text;
    char* file;          // absolute path of a stored file, or null
    char* authenticate;  // value of "WWW-Authenticate", or null
    long long length;    // bytes of the body
    unsigned delay;      // milliseconds the answer waits before it is sent (a failed credential)
    char* encoding;      // value of "Content-Encoding" (the file is a gzip copy), or null
    bool varies;         // the answer depends on Accept-Encoding: caches must say so ("Vary")
};

// The answer to one request; null only when memory runs out. Safe to call from several threads.
depot_answer* depot_answer_question(depot* opened, const depot_question* question);
depot_answer* depot_answer_release(depot_answer* answer);
// 503, for a request that found no room to wait for an answer.
depot_answer* depot_answer_busy();

// Whether an Accept-Encoding value takes gzip: listed (or "*" when gzip is not) with a weight
// above zero. Null or empty takes nothing but the plain file.
bool depot_accepts_gzip(const char* accept_encoding);

// The request log line: time, peer, method, path with the query's keys but none of its values,
// status and bytes. Control characters of the request are shown as "?".
std::string depot_log_line(const depot_question* question, int status, long long bytes);

// Names that may become one file name below current/ or files/: not empty, no "/", "\\", NUL or
// "..", not hidden (the depot's own temporary files begin with ".").
bool depot_name_is_safe(const std::string& name);
// Account and depot user names: letters, digits, ".", "_", "-" and "@", 1 to 64 of them.
bool depot_user_name_is_valid(const std::string& name);
