// Processes on Linux: ids, the socket start-up stand-in, programs run from argument vectors
// through posix_spawn (never a shell), and process replacement for a restart.
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <climits>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

long platform_process_id() { return static_cast<long>(getpid()); }

char** platform_arguments(int* count, char** given)
{
    (void)count;
    return given;
}

int platform_socket_startup()
{
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

namespace {

struct platform_spawn_actions {
    posix_spawn_file_actions_t actions;
    platform_spawn_actions() { posix_spawn_file_actions_init(&actions); }
    ~platform_spawn_actions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

namespace {

// Hands the whole text to the child's standard input and closes it, so the child sees its end.
bool platform_feed(int descriptor, const char* text)
{
    std::size_t length = std::strlen(text);
    bool whole = true;
    while (length > 0) {
        ssize_t written = write(descriptor, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            whole = false;
            break;
        }
        text += written;
        length -= static_cast<std::size_t>(written);
    }
    close(descriptor);
    return whole;
}

}  // namespace

int platform_spawn(const char* const* arguments, const char* output_path, bool discard_errors, const char* input_text)
{
    if (arguments == nullptr || arguments[0] == nullptr) {
        errno = EINVAL;
        return -1;
    }
    platform_spawn_actions files;
    int input[2] = {-1, -1};
    if (input_text != nullptr) {
        if (pipe2(input, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_adddup2(&files.actions, input[0], STDIN_FILENO);
    }
    if (output_path != nullptr)
        posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, output_path, O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    if (discard_errors)
        posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Our buffered output must reach the console before the child's.
    std::fflush(stdout);
    pid_t child;
    int failure = posix_spawnp(&child, arguments[0], &files.actions, nullptr, const_cast<char* const*>(arguments),
                               environ);
    if (input_text != nullptr) close(input[0]);
    if (failure != 0) {
        if (input_text != nullptr) close(input[1]);
        errno = failure;
        return -1;
    }
    // A child that stops reading early only loses its input: the write fails instead of killing us.
    if (input_text != nullptr) {
        std::signal(SIGPIPE, SIG_IGN);
        platform_feed(input[1], input_text);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

int platform_replace_process(const char* path, const char* const* arguments, const char* input_text)
{
    std::fflush(stdout);
    int input[2] = {-1, -1};
    // The text must fit the pipe, which nobody reads before the new program runs.
    if (input_text != nullptr) {
        if (std::strlen(input_text) >= PIPE_BUF || pipe(input) != 0) {
            errno = E2BIG;
            return -1;
        }
        bool written = write(input[1], input_text, std::strlen(input_text)) ==
                       static_cast<ssize_t>(std::strlen(input_text));
        close(input[1]);
        if (!written || dup2(input[0], STDIN_FILENO) < 0) {
            close(input[0]);
            errno = EIO;
            return -1;
        }
        close(input[0]);
    }
    execv(path, const_cast<char* const*>(arguments));
    return -1;
}

int platform_redirect_output(const char* path)
{
    std::fflush(stdout);
    int file = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) return -1;
    int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved < 0 || dup2(file, STDOUT_FILENO) < 0) {
        int failure = errno;
        close(file);
        if (saved >= 0) close(saved);
        errno = failure;
        return -1;
    }
    close(file);
    return saved;
}

void platform_restore_output(int saved)
{
    if (saved < 0) return;
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
}

const char* platform_user_name()
{
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "";
}
