// The Windows registry below HKEY_LOCAL_MACHINE. Values are REG_SZ without a terminating zero, as the
// product has always stored them; texts pass through the wide functions so UTF-8 survives. No key
// handle outlives a call.
#include "platform/platform.h"
#include "platform/windows/windows_support.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

struct windows_key {
    HKEY handle = nullptr;
    windows_key() = default;
    windows_key(const windows_key&) = delete;
    windows_key& operator=(const windows_key&) = delete;
    ~windows_key()
    {
        if (handle != nullptr) RegCloseKey(handle);
    }
};

int windows_registry_fail(LSTATUS status, int code)
{
    errno = windows_errno_of(static_cast<DWORD>(status));
    return code;
}

}  // namespace

const char* platform_registry_root() { return "HKEY_LOCAL_MACHINE"; }

int platform_registry_write(const char* key_path, const char* name, const char* data, std::size_t length)
{
    std::wstring key_name = windows_wide(key_path);
    std::wstring value_name = windows_wide(name);
    std::string text(data != nullptr ? data : "", data != nullptr ? length : 0);
    std::wstring value = windows_wide(text.c_str());
    if (key_name.empty() || (!text.empty() && value.empty()) || text.size() != std::strlen(text.c_str())) {
        errno = EINVAL;  // a name or value that is not UTF-8 text cannot be stored as REG_SZ
        return platform_registry_cannot_set;
    }
    windows_key key;
    LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, KEY_SET_VALUE, &key.handle);
    if (opened == ERROR_FILE_NOT_FOUND) {
        LSTATUS created = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                          KEY_SET_VALUE, nullptr, &key.handle, nullptr);
        if (created != ERROR_SUCCESS) return windows_registry_fail(created, platform_registry_cannot_create);
    } else if (opened != ERROR_SUCCESS) {
        return windows_registry_fail(opened, platform_registry_cannot_open);
    }
    // The system counts a terminating zero in whenever one follows the data in memory; a unit that is
    // not zero keeps the stored length the text length.
    DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    value += L'\xFFFF';
    LSTATUS set =
        RegSetValueExW(key.handle, value_name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.data()), size);
    if (set != ERROR_SUCCESS) return windows_registry_fail(set, platform_registry_cannot_set);
    return 0;
}

long platform_registry_read(const char* key_path, const char* name, char* buffer, std::size_t capacity)
{
    std::wstring key_name = windows_wide(key_path);
    std::wstring value_name = windows_wide(name);
    windows_key key;
    LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, KEY_READ, &key.handle);
    if (opened != ERROR_SUCCESS) {
        errno = windows_errno_of(static_cast<DWORD>(opened));
        return -1;
    }
    // A value of capacity UTF-8 bytes has at most capacity UTF-16 units; one more shows a longer one.
    std::vector<wchar_t> wide(capacity + 1);
    DWORD size = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
    LSTATUS queried =
        RegQueryValueExW(key.handle, value_name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(wide.data()), &size);
    if (queried != ERROR_SUCCESS) {
        errno = windows_errno_of(static_cast<DWORD>(queried));
        return -1;
    }
    std::size_t units = size / sizeof(wchar_t);
    // Values written by other programs often carry the terminating zero; it is no part of the text.
    if (units > 0 && wide[units - 1] == L'\0') units--;
    std::string text = windows_utf8(wide.data(), units);
    if (text.size() > capacity) {
        errno = ERANGE;
        return -1;
    }
    std::memcpy(buffer, text.data(), text.size());
    return static_cast<long>(text.size());
}
