// The proxy path: wget fetches a URL into an answer file. It runs from an argument vector, so nothing in
// the URL reaches a command processor, and reads the URL from its standard input, so the API key in the
// query never shows in the process list.
#include "service/service.h"

#include "foundation/installation_settings.h"
#include "foundation/steps.h"
#include "foundation/tool_settings.h"

#include <string>

const char* service_download(const char* url, const char* answer_file)
{
    if (url == nullptr || answer_file == nullptr) return nullptr;
    // Command-line options win over any wgetrc that would switch certificate checks off.
    std::string authority = "--ca-certificate=" + tool_settings.trust_file;
    std::string agent = std::string("--user-agent=") + (installation_settings.agent != nullptr ? installation_settings.agent : "");
    const char* arguments[] = {"wget", "--quiet", "--check-certificate=on", authority.c_str(), agent.c_str(),
                               "--output-document", answer_file, "--input-file=-", nullptr};
    std::string input = std::string(url) + "\n";
    if (launch_command(arguments, nullptr, true, input.c_str()) < 0) return nullptr;
    return answer_file;
}
