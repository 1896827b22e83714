// nginx-config: a complete nginx configuration for a depot directory. nginx serves current/ and
// files/ itself (current/ behind the depot user's password, from an htpasswd file written here) and
// passes /yst/api.php on to ostrel-depot serve, which keeps the accounts and registrations.
#include "depot/depot.h"
#include "depot/depot_database.h"
#include "depot/depot_internal.h"

#include "platform/platform.h"

#include <cctype>
#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

const char depot_nginx_help[] =
    "usage: ostrel-depot nginx-config DIR [--listen [ADDRESS:]PORT]\n"
    "Writes DIR/nginx/htpasswd for the depot user and prints a complete nginx configuration:\n"
    "TLS with the depot's certificate, the packages of current/ behind Basic authentication, the\n"
    "tool's executables of files/, and /yst/api.php passed to ostrel-depot serve at the listen\n"
    "address and port of depot.conf. Default listen: 443. Run it with nginx -c FILE, or copy its\n"
    "server block into a site of your own.\n";

bool depot_listen_is_valid(const std::string& listen)
{
    if (listen.empty() || listen.size() > 64) return false;
    for (char c : listen)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':' && c != '[' && c != ']') return false;
    return true;
}

std::string depot_nginx_text(const depot& opened, const std::string& listen, const std::string& user)
{
    const std::string& dir = opened.directory;
    const depot_settings& settings = opened.settings;
    // serve runs on this host, whichever addresses it admits.
    std::string upstream = (settings.tls.empty() ? "http://" : "https://") + std::string("127.0.0.1:") +
                           std::to_string(settings.port);
    std::string text =
        "# nginx configuration of the ostrel depot in " + dir + ", made by ostrel-depot nginx-config.\n"
        "# Start it with: nginx -c <this file>; ostrel-depot serve " + dir + " must run beside it,\n"
        "# with trusted_proxy = 127.0.0.1 in its depot.conf so that registrations name the real client.\n\n"
        "# Workers read current/ and files/ inside the depot directory, which only its owner may enter.\n" +
        (user.empty() ? "# user <owner of the depot directory>;\n" : "user " + user + ";\n") +
        "worker_processes auto;\n"
        "pid " + dir + "/nginx/nginx.pid;\n"
        "error_log " + dir + "/nginx/error.log;\n\n"
        "events {\n    worker_connections 1024;\n}\n\n"
        "http {\n"
        "    access_log " + dir + "/nginx/access.log;\n"
        "    client_body_temp_path " + dir + "/nginx/temp/body;\n"
        "    proxy_temp_path " + dir + "/nginx/temp/proxy;\n"
        "    fastcgi_temp_path " + dir + "/nginx/temp/fastcgi;\n"
        "    uwsgi_temp_path " + dir + "/nginx/temp/uwsgi;\n"
        "    scgi_temp_path " + dir + "/nginx/temp/scgi;\n"
        "    types {\n        application/json json;\n    }\n"
        "    default_type application/octet-stream;\n"
        "    sendfile on;\n"
        "    server_tokens off;\n\n"
        "    server {\n"
        "        listen " + listen + " ssl;\n"
        "        server_name _;\n"
        "        ssl_certificate " + dir + "/tls/server.pem;\n"
        "        ssl_certificate_key " + dir + "/keys/server-key.pem;\n"
        "        ssl_protocols TLSv1.2 TLSv1.3;\n\n"
        "        # The service: accounts and registrations live in ostrel-depot's database.\n"
        "        location = /yst/api.php {\n"
        "            proxy_pass " + upstream + ";\n"
        "            proxy_set_header X-Forwarded-For $remote_addr;\n";
    if (!settings.tls.empty())
        text += "            proxy_ssl_verify on;\n"
                "            proxy_ssl_trusted_certificate " + dir + "/tls/authority.pem;\n"
                "            proxy_ssl_name localhost;\n";
    text +=
        "        }\n\n"
        "        # Packages and their signatures, for the depot user only. Names starting with a dot are\n"
        "        # files being published.\n"
        "        location /ostrel/depot/current/ {\n"
        "            alias " + dir + "/current/;\n"
        "            auth_basic \"ostrel depot\";\n"
        "            auth_basic_user_file " + dir + "/nginx/htpasswd;\n"
        "            location ~ /\\. {\n                return 404;\n            }\n"
        "        }\n\n"
        "        # The tool's executables and their signatures, for its self-update.\n"
        "        location ~ \"^/ostrel-[A-Za-z0-9._@-]+$\" {\n"
        "            root " + dir + "/files;\n"
        "        }\n\n"
        "        location / {\n            return 404;\n        }\n"
        "    }\n"
        "}\n";
    return text;
}

}  // namespace

int depot_nginx_config_command(int argument_count, char** argument_list)
{
    if (depot_wants_help(argument_count, argument_list)) {
        std::fputs(depot_nginx_help, stdout);
        return depot_exit_ok;
    }
    std::string directory;
    std::string listen = "443";
    for (int index = 1; index < argument_count; index++) {
        std::string word = argument_list[index];
        if (word == "--listen" && index + 1 < argument_count) {
            listen = argument_list[++index];
            if (!depot_listen_is_valid(listen)) return depot_misuse("nginx-config: --listen takes [ADDRESS:]PORT");
        } else if (directory.empty() && !word.empty() && word[0] != '-') {
            directory = word;
        } else {
            return depot_misuse("usage: ostrel-depot nginx-config DIR [--listen [ADDRESS:]PORT]");
        }
    }
    if (directory.empty()) return depot_misuse("usage: ostrel-depot nginx-config DIR [--listen [ADDRESS:]PORT]");
    std::string problem;
    depot* opened = depot_open(directory, &problem);
    if (opened == nullptr) {
        depot_complain("nginx-config: " + problem);
        return depot_exit_failure;
    }
    std::string user;
    std::string hash;
    std::string web_hash;
    int found = depot_database_depot_user(opened->database, &user, &hash, &web_hash);
    if (found != depot_database_done) {
        problem = found == depot_database_missing ? "no depot user yet (run set-depot-password first)"
                                                  : depot_database_problem(opened->database);
        depot_close(opened);
        depot_complain("nginx-config: " + problem);
        return depot_exit_failure;
    }
    std::error_code failure;
    for (const char* inner : {"nginx/temp"}) fs::create_directories(opened->directory + "/" + inner, failure);
    bool written = !failure && depot_write_file(opened->directory + "/nginx/htpasswd", user + ":" + web_hash + "\n", 0640);
    std::string text = depot_nginx_text(*opened, listen, platform_user_name());
    std::string where = opened->directory;
    depot_close(opened);
    if (!written) {
        depot_complain("nginx-config: " + where + "/nginx/htpasswd cannot be written");
        return depot_exit_failure;
    }
    std::fputs(text.c_str(), stdout);
    return depot_exit_ok;
}
