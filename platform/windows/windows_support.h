// What the Windows files of the platform layer share: UTF-8 texts to and from the system's UTF-16,
// and the system's error codes as the POSIX numbers the rest of the tree reads from errno.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

// Empty with errno EILSEQ when the text is not valid UTF-8 (an empty text gives an empty result too).
std::wstring windows_wide(const char* text);
// A path for the wide file functions: both separators read, backslashes written.
std::wstring windows_wide_path(const char* path);
std::string windows_utf8(const wchar_t* text, std::size_t length);
inline std::string windows_utf8(const std::wstring& text) { return windows_utf8(text.data(), text.size()); }

// A Win32 error code (GetLastError, LSTATUS) as a POSIX error number; codes without one pass through.
int windows_errno_of(DWORD code);
// Sets errno from GetLastError and returns -1, the failure result of the file actions.
int windows_fail();
