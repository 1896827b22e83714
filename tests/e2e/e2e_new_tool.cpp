// The "new version" of the self-update tests: a program of this system that says that it runs and
// records how it was started, its arguments and the first line of its standard input.
#include <cstdio>

int main(int argument_count, char** argument_list)
{
    std::FILE* record = std::fopen("restarted.txt", "w");
    if (record == nullptr) return 1;
    for (int index = 0; index < argument_count; index++) std::fprintf(record, "%s\n", argument_list[index]);
    char line[256];
    if (std::fgets(line, sizeof line, stdin) != nullptr) std::fprintf(record, "input: %s", line);
    std::fclose(record);
    std::printf("new version running\n");
    return 0;
}
