// Who may reach a file on Windows: new private files and directories carry an access list of their own
// granting the current user alone (nothing inherited from the folder), and an open file's list is read to tell
// whether anyone besides its owner and the machine's administrators may write or read it.
#include "platform/platform.h"
#include "platform/windows/windows_support.h"

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace {

// Rights that let a holder change the content, or the list that decides who may.
constexpr ACCESS_MASK windows_write_rights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER;
constexpr ACCESS_MASK windows_read_rights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

struct windows_local_release {
    void operator()(void* memory) const { LocalFree(memory); }
};

// The user the process runs as; empty when the token cannot be read.
std::vector<unsigned char> windows_user_sid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> data(size);
    bool read = size != 0 && GetTokenInformation(token, TokenUser, data.data(), size, &size);
    CloseHandle(token);
    if (!read) return {};
    PSID sid = reinterpret_cast<TOKEN_USER*>(data.data())->User.Sid;
    std::vector<unsigned char> copy(GetLengthSid(sid));
    CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid);
    return copy;
}

// The owner, the system account and the administrators: those who may reach any file anyway, as
// the owner and root do on Linux.
bool windows_counts_as_owner(PSID sid, PSID owner)
{
    if (owner != nullptr && EqualSid(sid, owner)) return true;
    return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// A protected access list ("P") with one entry, full access for the current user and nothing from the
// folder, and the attributes that carry it to a create call. inherit hands the entry down to what is
// made inside a directory. Filled in place: the descriptor points into the list.
struct windows_private_security {
    std::vector<unsigned char> user;
    std::vector<unsigned char> list;
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes;
};

bool windows_make_private_security(windows_private_security& made, DWORD inherit)
{
    made.user = windows_user_sid();
    if (made.user.empty()) return false;
    made.list.assign(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + made.user.size(), 0);
    auto* acl = reinterpret_cast<ACL*>(made.list.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(made.list.size()), ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, made.user.data()) ||
        !InitializeSecurityDescriptor(&made.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&made.descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&made.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return false;
    made.attributes = {};
    made.attributes.nLength = sizeof made.attributes;
    made.attributes.lpSecurityDescriptor = &made.descriptor;
    return true;
}

// errno from the last failure, for the calls that answer with a file.
std::FILE* windows_no_file()
{
    windows_fail();
    return nullptr;
}

// The system's handle of an open file; INVALID_HANDLE_VALUE with errno EBADF when there is none.
HANDLE windows_handle_of(std::FILE* file)
{
    HANDLE handle = file != nullptr ? reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))) : INVALID_HANDLE_VALUE;
    if (handle == INVALID_HANDLE_VALUE) errno = EBADF;
    return handle;
}

}  // namespace

std::FILE* platform_create_private_file(const char* path)
{
    std::wstring wide = windows_wide_path(path);
    if (wide.empty()) {
        if (errno != EILSEQ) errno = ENOENT;
        return nullptr;
    }
    windows_private_security security;
    if (!windows_make_private_security(security, 0)) return windows_no_file();
    // CREATE_NEW fails on any existing name, a link included, so nothing is followed or reused.
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &security.attributes, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return windows_no_file();
    int descriptor_number = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    std::FILE* file = descriptor_number < 0 ? nullptr : _fdopen(descriptor_number, "wb");
    if (file == nullptr) {
        int error = errno != 0 ? errno : ENOMEM;
        if (descriptor_number < 0)
            CloseHandle(handle);
        else
            _close(descriptor_number);
        DeleteFileW(wide.c_str());
        errno = error;
    }
    return file;
}

int platform_make_private_directory(const char* path)
{
    std::wstring wide = windows_wide_path(path);
    if (wide.empty()) {
        if (errno != EILSEQ) errno = ENOENT;
        return -1;
    }
    windows_private_security security;
    // What is made inside inherits the same single entry, so keys written there stay the user's.
    if (!windows_make_private_security(security, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) return windows_fail();
    return CreateDirectoryW(wide.c_str(), &security.attributes) ? 0 : windows_fail();
}

int platform_file_reach(std::FILE* file, bool* group_or_others_write, bool* others_read)
{
    HANDLE handle = windows_handle_of(file);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    PSID owner = nullptr;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR found = nullptr;
    DWORD status = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   &owner, nullptr, &acl, nullptr, &found);
    if (status != ERROR_SUCCESS) {
        errno = windows_errno_of(status);
        return -1;
    }
    std::unique_ptr<void, windows_local_release> kept(found);
    // No list at all lets everyone do anything.
    *group_or_others_write = acl == nullptr;
    *others_read = acl == nullptr;
    for (DWORD index = 0; acl != nullptr && index < acl->AceCount; index++) {
        void* entry = nullptr;
        if (!GetAce(acl, index, &entry)) continue;
        auto* header = static_cast<ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = &allowed->SidStart;
        if (windows_counts_as_owner(sid, owner)) continue;
        if ((allowed->Mask & windows_write_rights) != 0) *group_or_others_write = true;
        if ((allowed->Mask & windows_read_rights) != 0) *others_read = true;
    }
    return 0;
}

int platform_file_owner_trusted(std::FILE* file, bool* trusted)
{
    HANDLE handle = windows_handle_of(file);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR found = nullptr;
    DWORD status = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                   nullptr, &found);
    if (status != ERROR_SUCCESS) {
        errno = windows_errno_of(status);
        return -1;
    }
    std::unique_ptr<void, windows_local_release> kept(found);
    std::vector<unsigned char> user = windows_user_sid();
    *trusted = owner != nullptr && ((!user.empty() && EqualSid(owner, user.data())) ||
                                    IsWellKnownSid(owner, WinLocalSystemSid) ||
                                    IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    return 0;
}
