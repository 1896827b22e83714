// What the Windows end-to-end test asks of the system under Wine, through the system's own interfaces
// rather than the tool's: the tool's registry values read back, the product's key removed between
// runs, and a test authority added to or removed from the machine's store of trusted roots.
//   windows_e2e_helper registry KEY       name=value lines of HKLM\SOFTWARE\Ostrel\KEY
//   windows_e2e_helper registry-clear     removes HKLM\SOFTWARE\Ostrel
//   windows_e2e_helper trust-add FILE     adds the DER certificate to the machine's ROOT store
//   windows_e2e_helper trust-remove FILE  removes it again
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text, std::size_t length)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), 0);
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring wide(const char* text)
{
    int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 1), 0);
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
    out.resize(out.size() - 1);
    return out;
}

// REG_SZ values exactly as stored: the byte count says where the text ends, zero or not.
int list_values(const char* key_name)
{
    std::wstring path = L"SOFTWARE\\Ostrel\\" + wide(key_name);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    for (DWORD index = 0;; index++) {
        wchar_t name[256];
        DWORD name_length = 256;
        std::vector<BYTE> data(65536);
        DWORD size = static_cast<DWORD>(data.size());
        DWORD type = 0;
        if (RegEnumValueW(key, index, name, &name_length, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) break;
        std::string text = utf8(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
        std::printf("%s=%s%s\n", utf8(name, name_length).c_str(), text.c_str(), type == REG_SZ ? "" : " (not REG_SZ)");
    }
    RegCloseKey(key);
    return 0;
}

std::vector<BYTE> read_file(const char* path)
{
    std::vector<BYTE> data;
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return data;
    BYTE block[4096];
    DWORD got = 0;
    while (ReadFile(file, block, sizeof block, &got, nullptr) && got > 0) data.insert(data.end(), block, block + got);
    CloseHandle(file);
    return data;
}

int change_trust(const char* path, bool add)
{
    std::vector<BYTE> der = read_file(path);
    if (der.empty()) return 2;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (store == nullptr) return 3;
    bool done = false;
    if (add) {
        done = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
    } else {
        PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        PCCERT_CONTEXT found =
            wanted == nullptr ? nullptr
                              : CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
        done = found == nullptr || CertDeleteCertificateFromStore(found) != FALSE;  // deleting frees found
        if (wanted != nullptr) CertFreeCertificateContext(wanted);
    }
    CertCloseStore(store, 0);
    return done ? 0 : 4;
}

}  // namespace

int main(int argument_count, char** argument_list)
{
    if (argument_count == 3 && std::strcmp(argument_list[1], "registry") == 0) return list_values(argument_list[2]);
    if (argument_count == 2 && std::strcmp(argument_list[1], "registry-clear") == 0) {
        LSTATUS status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel");
        if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return 0;
        return 1;
    }
    if (argument_count == 3 && std::strcmp(argument_list[1], "trust-add") == 0) return change_trust(argument_list[2], true);
    if (argument_count == 3 && std::strcmp(argument_list[1], "trust-remove") == 0)
        return change_trust(argument_list[2], false);
    std::fprintf(stderr, "usage: windows_e2e_helper registry KEY | registry-clear | trust-add FILE | trust-remove FILE\n");
    return 64;
}
