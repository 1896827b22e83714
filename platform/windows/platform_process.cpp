// Processes on Windows: ids, the wide command line, and programs run through CreateProcessW from an
// argument vector. No command interpreter is ever involved: each argument is quoted by the rules the
// child's C runtime uses to split its command line, so blanks, quotes and backslashes arrive as given.
#include "platform/platform.h"
#include "platform/windows/windows_support.h"

#include <fcntl.h>
#include <io.h>
#include <lmcons.h>
#include <shellapi.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One argument as CommandLineToArgvW and the C runtime read it back: quoted when it is empty or holds
// a blank or a quote; backslashes doubled only where they come before a quote (the closing one too).
void windows_quote_argument(std::wstring& line, const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        if (c == L'"') backslashes = backslashes * 2 + 1;
        line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// A handle the child may inherit, closed when the spawn is over.
struct windows_inherited {
    HANDLE handle = INVALID_HANDLE_VALUE;
    windows_inherited() = default;
    windows_inherited(const windows_inherited&) = delete;
    windows_inherited& operator=(const windows_inherited&) = delete;
    ~windows_inherited()
    {
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
    }
};

SECURITY_ATTRIBUTES windows_inheritable()
{
    SECURITY_ATTRIBUTES attributes = {};
    attributes.nLength = sizeof attributes;
    attributes.bInheritHandle = TRUE;
    return attributes;
}

bool windows_open_for_child(windows_inherited& target, const char* path)
{
    std::wstring wide = windows_wide_path(path);
    if (wide.empty()) {
        errno = ENOENT;
        return false;
    }
    SECURITY_ATTRIBUTES attributes = windows_inheritable();
    target.handle = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (target.handle == INVALID_HANDLE_VALUE) {
        windows_fail();
        return false;
    }
    return true;
}

// Our own standard handle, as an inheritable copy: the original may not be inheritable (a pipe made
// by whoever started us), and the child needs one that is.
void windows_share_own(windows_inherited& target, DWORD which)
{
    HANDLE own = GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) return;
    HANDLE process = GetCurrentProcess();
    if (!DuplicateHandle(process, own, process, &target.handle, 0, TRUE, DUPLICATE_SAME_ACCESS))
        target.handle = INVALID_HANDLE_VALUE;
}

// A pipe whose reading end the child inherits as its standard input; the writing end stays ours
// alone, so the child sees the end of its input once we close it.
bool windows_input_pipe(windows_inherited& child_end, windows_inherited& our_end)
{
    SECURITY_ATTRIBUTES attributes = windows_inheritable();
    if (!CreatePipe(&child_end.handle, &our_end.handle, &attributes, 0) ||
        !SetHandleInformation(our_end.handle, HANDLE_FLAG_INHERIT, 0)) {
        windows_fail();
        return false;
    }
    return true;
}

// Hands the whole text to the child and closes our end; a child that stops reading only loses the rest.
void windows_feed(windows_inherited& our_end, const char* text)
{
    std::size_t length = std::strlen(text);
    while (length > 0) {
        DWORD part = length > MAXDWORD ? MAXDWORD : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!WriteFile(our_end.handle, text, part, &written, nullptr) || written == 0) break;
        text += written;
        length -= written;
    }
    CloseHandle(our_end.handle);
    our_end.handle = INVALID_HANDLE_VALUE;
}

bool windows_is_file(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The full path of the program to start. A name with a separator is used as it is; a bare name is
// taken from the system directory, else from the running program's own directory, with ".exe"
// added when it has no extension. Never the current directory or the search path, where anyone who
// can write there could plant a program of the same name. Empty with errno ENOENT when not found.
std::wstring windows_program_of(const char* name)
{
    std::wstring wide = windows_wide(name);
    if (wide.empty()) {
        errno = ENOENT;
        return wide;
    }
    if (wide.find_first_of(L"\\/:") != std::wstring::npos) return windows_wide_path(name);
    std::wstring file = wide;
    std::size_t dot = file.rfind(L'.');
    if (dot == std::wstring::npos) file += L".exe";
    wchar_t area[MAX_PATH + 1];
    UINT length = GetSystemDirectoryW(area, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        std::wstring candidate = std::wstring(area, length) + L"\\" + file;
        if (windows_is_file(candidate)) return candidate;
    }
    wchar_t own[32768];
    DWORD size = GetModuleFileNameW(nullptr, own, sizeof own / sizeof own[0]);
    if (size > 0 && size < sizeof own / sizeof own[0]) {
        std::wstring directory(own, size);
        std::size_t slash = directory.find_last_of(L"\\/");
        if (slash != std::wstring::npos) {
            std::wstring candidate = directory.substr(0, slash + 1) + file;
            if (windows_is_file(candidate)) return candidate;
        }
    }
    errno = ENOENT;
    return std::wstring();
}

}  // namespace

long platform_process_id() { return static_cast<long>(GetCurrentProcessId()); }

char** platform_arguments(int* count, char** given)
{
    int wide_count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &wide_count);
    if (wide == nullptr) return given;
    // Kept for the whole run, like the list main receives.
    auto** list = static_cast<char**>(std::calloc(static_cast<std::size_t>(wide_count) + 1, sizeof(char*)));
    for (int index = 0; list != nullptr && index < wide_count; index++) {
        std::string text = windows_utf8(wide[index], std::wcslen(wide[index]));
        list[index] = static_cast<char*>(std::malloc(text.size() + 1));
        if (list[index] == nullptr) {
            list = nullptr;
            break;
        }
        std::memcpy(list[index], text.c_str(), text.size() + 1);
    }
    LocalFree(wide);
    if (list == nullptr) return given;
    *count = wide_count;
    return list;
}

int platform_spawn(const char* const* arguments, const char* output_path, bool discard_errors, const char* input_text)
{
    if (arguments == nullptr || arguments[0] == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::wstring program = windows_program_of(arguments[0]);
    if (program.empty()) return -1;
    std::wstring line;
    for (const char* const* argument = arguments; *argument != nullptr; argument++) {
        if (!line.empty()) line += L' ';
        windows_quote_argument(line, windows_wide(*argument));
    }
    windows_inherited input, output, errors, feed;
    if (input_text != nullptr) {
        if (!windows_input_pipe(input, feed)) return -1;
    } else {
        windows_share_own(input, STD_INPUT_HANDLE);
    }
    if (output_path != nullptr) {
        if (!windows_open_for_child(output, output_path)) return -1;
    } else {
        windows_share_own(output, STD_OUTPUT_HANDLE);
    }
    if (discard_errors) {
        if (!windows_open_for_child(errors, "NUL")) return -1;
    } else {
        windows_share_own(errors, STD_ERROR_HANDLE);
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.handle;
    startup.hStdOutput = output.handle;
    startup.hStdError = errors.handle;
    PROCESS_INFORMATION process = {};
    // Our buffered output must reach the console before the child's.
    std::fflush(stdout);
    // The application name is the full path found above: Windows then searches nowhere.
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return windows_fail();
    CloseHandle(process.hThread);
    if (input_text != nullptr) windows_feed(feed, input_text);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    BOOL known = GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    if (!known) return windows_fail();
    return static_cast<int>(status);
}

int platform_replace_process(const char* path, const char* const* arguments, const char* input_text)
{
    if (arguments == nullptr || arguments[0] == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string program = path != nullptr ? path : arguments[0];
    // The program is found by its path, not looked up: run it with that path in place of the first word.
    std::size_t count = 0;
    while (arguments[count] != nullptr) count++;
    const char** list = static_cast<const char**>(std::calloc(count + 1, sizeof(char*)));
    if (list == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    list[0] = program.c_str();
    for (std::size_t index = 1; index < count; index++) list[index] = arguments[index];
    int status = platform_spawn(list, nullptr, false, input_text);
    std::free(list);
    if (status < 0) return -1;
    std::fflush(stdout);
    std::exit(status);
}

const char* platform_user_name()
{
    // Kept like the text getpwuid gives on Linux: valid until the next call.
    static std::string name;
    wchar_t wide[UNLEN + 1];
    DWORD length = UNLEN + 1;
    name = GetUserNameW(wide, &length) && length > 0 ? windows_utf8(wide, length - 1) : std::string();
    return name.c_str();
}

int platform_redirect_output(const char* path)
{
    std::wstring wide = windows_wide_path(path);
    if (wide.empty()) {
        if (errno != EILSEQ) errno = ENOENT;
        return -1;
    }
    std::fflush(stdout);
    int file = _wopen(wide.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (file < 0) return -1;
    int saved = _dup(_fileno(stdout));
    if (saved < 0 || _dup2(file, _fileno(stdout)) != 0) {
        int failure = errno;
        _close(file);
        if (saved >= 0) _close(saved);
        errno = failure;
        return -1;
    }
    _close(file);
    return saved;
}

void platform_restore_output(int saved)
{
    if (saved < 0) return;
    std::fflush(stdout);
    _dup2(saved, _fileno(stdout));
    _close(saved);
}
