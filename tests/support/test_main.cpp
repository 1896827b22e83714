// The entry of every test executable: the socket library starts as the tool's own entry starts it
// (Winsock on Windows; SIGPIPE ignored on Linux), then the suites run.
#include "platform/platform.h"

#include <gtest/gtest.h>

int main(int argument_count, char** argument_list)
{
    if (platform_socket_startup() != 0) return 255;
    testing::InitGoogleTest(&argument_count, argument_list);
    return RUN_ALL_TESTS();
}
