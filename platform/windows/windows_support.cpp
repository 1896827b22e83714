// UTF-8 and UTF-16 conversions and the error-number mapping of the Windows half.
#include "platform/windows/windows_support.h"

#include <cerrno>

namespace {

struct windows_error_pair {
    DWORD code;
    int error;
};

const windows_error_pair windows_errors[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},     {ERROR_PATH_NOT_FOUND, ENOENT},     {ERROR_INVALID_NAME, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},       {ERROR_INVALID_DRIVE, ENOENT},      {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_MOD_NOT_FOUND, ENOENT},      {ERROR_ACCESS_DENIED, EACCES},      {ERROR_SHARING_VIOLATION, EACCES},
    {ERROR_LOCK_VIOLATION, EACCES},     {ERROR_PRIVILEGE_NOT_HELD, EPERM},  {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_FILE_EXISTS, EEXIST},        {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},   {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},  {ERROR_OUTOFMEMORY, ENOMEM},        {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_INVALID_HANDLE, EBADF},      {ERROR_DISK_FULL, ENOSPC},          {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG}, {ERROR_BUFFER_OVERFLOW, ENAMETOOLONG},
    {ERROR_NOT_SAME_DEVICE, EXDEV},     {ERROR_WRITE_PROTECT, EROFS},       {ERROR_BAD_EXE_FORMAT, ENOEXEC},
    {ERROR_CURRENT_DIRECTORY, EBUSY},   {ERROR_BUSY, EBUSY},                {ERROR_MORE_DATA, ERANGE},
    {ERROR_INSUFFICIENT_BUFFER, ERANGE}, {ERROR_NO_UNICODE_TRANSLATION, EILSEQ},
};

}  // namespace

std::wstring windows_wide(const char* text)
{
    if (text == nullptr || *text == 0) return std::wstring();
    int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (needed <= 0) {
        errno = EILSEQ;
        return std::wstring();
    }
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.data(), needed);
    wide.resize(static_cast<std::size_t>(needed) - 1);
    return wide;
}

std::wstring windows_wide_path(const char* path)
{
    std::wstring wide = windows_wide(path);
    for (wchar_t& c : wide)
        if (c == L'/') c = L'\\';
    return wide;
}

std::string windows_utf8(const wchar_t* text, std::size_t length)
{
    if (length == 0) return std::string();
    int needed = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return std::string();
    std::string narrow(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), narrow.data(), needed, nullptr, nullptr);
    return narrow;
}

int windows_errno_of(DWORD code)
{
    for (const windows_error_pair& pair : windows_errors)
        if (pair.code == code) return pair.error;
    return static_cast<int>(code);
}

int windows_fail()
{
    errno = windows_errno_of(GetLastError());
    return -1;
}
