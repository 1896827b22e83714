// Independent registry reads for the installer tests: files on Linux, the registry API on Windows.
#include "tests/support/test_registry.h"

#include "tests/support/test_support.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

const wchar_t* const test_product_key = L"SOFTWARE\\Ostrel";

std::wstring test_wide(const std::string& text)
{
    // Test keys and names are ASCII.
    return std::wstring(text.begin(), text.end());
}

std::string test_narrow(const wchar_t* text, std::size_t length)
{
    int needed = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(needed > 0 ? needed : 0), '\0');
    if (needed > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), narrow.data(), needed, nullptr, nullptr);
    return narrow;
}

std::wstring test_key_path(const std::string& key) { return std::wstring(test_product_key) + L"\\" + test_wide(key); }

std::string test_value_text(DWORD type, const std::vector<wchar_t>& data, DWORD size)
{
    if (type != REG_SZ) return "<type " + std::to_string(type) + ">";
    std::size_t units = size / sizeof(wchar_t);
    if (units > 0 && data[units - 1] == L'\0') return "<stored with its terminating zero>";
    return test_narrow(data.data(), units);
}

}  // namespace

void test_registry_reset(const std::string& scratch_path)
{
    (void)scratch_path;
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, test_product_key);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, test_product_key);
}

void test_registry_release() { test_registry_reset(std::string()); }

std::string test_registry_value(const std::string& key, const std::string& name)
{
    HKEY handle;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, test_key_path(key).c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return std::string();
    DWORD type = 0;
    DWORD size = 0;
    std::wstring wide_name = test_wide(name);
    std::string text;
    if (RegQueryValueExW(handle, wide_name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::vector<wchar_t> data(size / sizeof(wchar_t) + 1);
        if (RegQueryValueExW(handle, wide_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) ==
            ERROR_SUCCESS)
            text = test_value_text(type, data, size);
    }
    RegCloseKey(handle);
    return text;
}

bool test_registry_has_value(const std::string& key, const std::string& name)
{
    HKEY handle;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, test_key_path(key).c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return false;
    bool found = RegQueryValueExW(handle, test_wide(name).c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(handle);
    return found;
}

bool test_registry_has_key(const std::string& key)
{
    HKEY handle;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, test_key_path(key).c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return false;
    RegCloseKey(handle);
    return true;
}

std::vector<std::string> test_registry_values(const std::string& key)
{
    std::vector<std::string> values;
    HKEY handle;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, test_key_path(key).c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return values;
    for (DWORD index = 0;; index++) {
        wchar_t name[256];
        DWORD name_length = 256;
        if (RegEnumValueW(handle, index, name, &name_length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        values.push_back(test_registry_value(key, test_narrow(name, name_length)));
    }
    RegCloseKey(handle);
    return values;
}

bool test_registry_make_product_key_volatile()
{
    HKEY handle;
    LSTATUS made = RegCreateKeyExW(HKEY_LOCAL_MACHINE, test_product_key, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                                   nullptr, &handle, nullptr);
    if (made != ERROR_SUCCESS) return false;
    RegCloseKey(handle);
    return true;
}

#else

#include <filesystem>

namespace {

std::string test_registry_directory;

std::string test_key_directory(const std::string& key) { return test_registry_directory + "/SOFTWARE/Ostrel/" + key; }

}  // namespace

void test_registry_reset(const std::string& scratch_path)
{
    test_registry_directory = scratch_path + "/registry";
    test_set_environment("OSTREL_REGISTRY_ROOT", test_registry_directory.c_str());
}

void test_registry_release() { test_set_environment("OSTREL_REGISTRY_ROOT", nullptr); }

std::string test_registry_value(const std::string& key, const std::string& name)
{
    return read_file(test_key_directory(key) + "/" + name);
}

bool test_registry_has_value(const std::string& key, const std::string& name)
{
    return file_exists(test_key_directory(key) + "/" + name);
}

bool test_registry_has_key(const std::string& key) { return file_exists(test_key_directory(key)); }

std::vector<std::string> test_registry_values(const std::string& key)
{
    std::vector<std::string> values;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(test_key_directory(key), ignored))
        values.push_back(read_file(entry.path().string()));
    return values;
}

#endif
