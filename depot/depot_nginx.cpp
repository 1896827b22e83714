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
#include <vector>

namespace fs = std::filesystem;

namespace {

const char depot_nginx_help[] =
    "usage: ostrel-depot nginx-config DIR [--listen [ADDRESS:]PORT] [--user NAME] [--upstream ADDRESS:PORT]...\n"
    "Writes DIR/nginx/htpasswd for the depot user and prints a complete nginx configuration:\n"
    "TLS with the depot's certificate, the packages of current/ behind Basic authentication, the\n"
    "tool's executables of files/, and /yst/api.php passed to ostrel-depot serve in plain HTTP\n"
    "(depot.conf must say tls = with nothing after it). Default listen: 443. nginx's workers run as\n"
    "the user NAME (default: the one running this command, who must not be root); it needs read\n"
    "access to the depot directory. Each --upstream names one serve process (several hosts sharing\n"
    "one PostgreSQL database and one package directory); default: 127.0.0.1 and the port of\n"
    "depot.conf. The access log leaves out every query. Run it with nginx -c FILE, or copy its\n"
    "server block into a site of your own.\n";

constexpr std::size_t depot_upstream_limit = 32;

bool depot_listen_is_valid(const std::string& listen)
{
    if (listen.empty() || listen.size() > 64) return false;
    for (char c : listen)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':' && c != '[' && c != ']') return false;
    return true;
}

// The service's upstream block: the serve processes, each left alone for a while after a failure,
// and a request that failed on one tried on the next.
std::string depot_upstream_text(const std::vector<std::string>& servers)
{
    std::string text = "    upstream ostrel_depot_service {\n";
    for (const std::string& server : servers) text += "        server " + server + " max_fails=1 fail_timeout=5s;\n";
    return text + "    }\n\n";
}

struct depot_nginx_request {
    std::string listen = "443";
    std::string user;
    std::vector<std::string> upstreams;
};

std::string depot_nginx_text(const depot& opened, const depot_nginx_request& request)
{
    const std::string& dir = opened.directory;
    const std::string& listen = request.listen;
    const std::string& user = request.user;
    std::string text =
        "# nginx configuration of the ostrel depot in " + dir + ", made by ostrel-depot nginx-config.\n"
        "# Start it with: nginx -c <this file>; ostrel-depot serve " + dir + " must run beside it,\n"
        "# with trusted_proxy = <this host's address as serve sees it> in its depot.conf so that\n"
        "# registrations name the real client.\n\n"
        "# Workers read current/ (a link into releases/), files/ and nginx/htpasswd: the user below needs\n"
        "# read access to them and may pass through the depot directory.\n"
        "user " + user + ";\n" +
        "worker_processes auto;\n"
        "pid " + dir + "/nginx/nginx.pid;\n"
        "error_log " + dir + "/nginx/error.log;\n\n"
        "events {\n    worker_connections 1024;\n}\n\n"
        "http {\n"
        "    # Without the query: API keys travel in it.\n"
        "    log_format ostrel_depot '$remote_addr - $remote_user [$time_local] \"$request_method $uri $server_protocol\" '\n"
        "                            '$status $body_bytes_sent';\n"
        "    access_log " + dir + "/nginx/access.log ostrel_depot;\n"
        "    client_body_temp_path " + dir + "/nginx/temp/body;\n"
        "    proxy_temp_path " + dir + "/nginx/temp/proxy;\n"
        "    fastcgi_temp_path " + dir + "/nginx/temp/fastcgi;\n"
        "    uwsgi_temp_path " + dir + "/nginx/temp/uwsgi;\n"
        "    scgi_temp_path " + dir + "/nginx/temp/scgi;\n"
        "    types {\n        application/json json;\n    }\n"
        "    default_type application/octet-stream;\n"
        "    sendfile on;\n"
        "    server_tokens off;\n\n" + depot_upstream_text(request.upstreams) +
        "    server {\n"
        "        listen " + listen + " ssl;\n"
        "        server_name _;\n"
        "        ssl_certificate " + dir + "/tls/server.pem;\n"
        "        ssl_certificate_key " + dir + "/keys/server-key.pem;\n"
        "        ssl_protocols TLSv1.2 TLSv1.3;\n\n"
        "        # The service: accounts and registrations live in ostrel-depot's database.\n"
        "        location = /yst/api.php {\n"
        "            proxy_pass http://ostrel_depot_service;\n"
        "            proxy_set_header X-Forwarded-For $remote_addr;\n"
        "            proxy_next_upstream error timeout http_502 http_503;\n";
    text +=
        "        }\n\n"
        "        # Packages and their signatures, for the depot user only. Names starting with a dot are\n"
        "        # files being published.\n"
        "        location /ostrel/depot/current/ {\n"
        "            alias " + dir + "/current/;\n"
        "            auth_basic \"ostrel depot\";\n"
        "            # The gzip copy publish stores beside each package goes to clients that take gzip.\n"
        "            gzip_static on;\n"
        "            gzip_vary on;\n"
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
    depot_nginx_request request;
    for (int index = 1; index < argument_count; index++) {
        std::string word = argument_list[index];
        if (word == "--listen" && index + 1 < argument_count) {
            request.listen = argument_list[++index];
            if (!depot_listen_is_valid(request.listen))
                return depot_misuse("nginx-config: --listen takes [ADDRESS:]PORT");
        } else if (word == "--upstream" && index + 1 < argument_count) {
            std::string server = argument_list[++index];
            if (!depot_listen_is_valid(server) || server.find(':') == std::string::npos ||
                request.upstreams.size() >= depot_upstream_limit)
                return depot_misuse("nginx-config: --upstream takes ADDRESS:PORT, at most 32 times");
            request.upstreams.push_back(server);
        } else if (word == "--user" && index + 1 < argument_count) {
            request.user = argument_list[++index];
            if (!depot_user_name_is_valid(request.user)) return depot_misuse("nginx-config: --user takes a user name");
        } else if (directory.empty() && !word.empty() && word[0] != '-') {
            directory = word;
        } else {
            return depot_misuse("usage: ostrel-depot nginx-config DIR [--listen [ADDRESS:]PORT]");
        }
    }
    if (directory.empty()) return depot_misuse("usage: ostrel-depot nginx-config DIR [--listen [ADDRESS:]PORT]");
    if (request.user.empty()) {
        const char* running = platform_user_name();
        request.user = running != nullptr ? running : "";
        if (request.user == "root" || request.user.empty())
            return depot_misuse("nginx-config: nginx's workers would run as root; name an unprivileged user with "
                                "--user NAME and give it read access to the depot directory");
    } else if (request.user == "root") {
        depot_complain("nginx-config: warning: nginx's workers run as root, as --user asks");
    }
    std::string problem;
    depot* opened = depot_open(directory, &problem);
    if (opened == nullptr) {
        depot_complain("nginx-config: " + problem);
        return depot_exit_failure;
    }
    // nginx ends TLS and speaks plain HTTP to serve on this host: a serve with TLS on would answer
    // every request 502.
    if (!opened->settings.tls.empty()) {
        std::string tls = opened->settings.tls;
        depot_close(opened);
        depot_complain("nginx-config: depot.conf says tls = " + tls +
                       "; behind nginx serve speaks plain HTTP: set \"tls =\" (nothing after it), restart serve, "
                       "then run nginx-config again");
        return depot_exit_failure;
    }
    if (request.upstreams.empty()) request.upstreams.push_back("127.0.0.1:" + std::to_string(opened->settings.port));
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
    std::string text = depot_nginx_text(*opened, request);
    std::string where = opened->directory;
    depot_close(opened);
    if (!written) {
        depot_complain("nginx-config: " + where + "/nginx/htpasswd cannot be written");
        return depot_exit_failure;
    }
    std::fputs(text.c_str(), stdout);
    return depot_exit_ok;
}
