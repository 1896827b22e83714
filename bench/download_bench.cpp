// Download benchmark: fetches one URL with rest_client_get_request into a body file under "rest/"
// of the current directory, moves it to the output name and prints the seconds it took. A third
// argument names the TLS configuration file of an https URL.
#include "platform/platform.h"
#include "rest/rest.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s URL OUTPUT [TLS-CONFIGURATION]\n", argv[0]);
        return 2;
    }
    platform_socket_startup();
    std::error_code ignored;
    std::filesystem::create_directory("rest", ignored);
    auto start = std::chrono::steady_clock::now();
    rest_response* response = rest_client_get_request(argv[1], argc == 4 ? argv[3] : nullptr, "QXTW10a", nullptr);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (response == nullptr || response->status != 200 || response->body == nullptr) {
        std::fprintf(stderr, "download failed: status %d\n", response != nullptr ? response->status : -1);
        rest_drop_response(response);
        return 1;
    }
    std::filesystem::rename(response->body, argv[2], ignored);
    rest_drop_response(response);
    if (ignored) {
        std::fprintf(stderr, "cannot move the body file: %s\n", ignored.message().c_str());
        return 1;
    }
    std::printf("%.3f\n", seconds);
    return 0;
}
