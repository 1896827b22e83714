// The entry list of a package: one record per path with its mode, size and time, the mode text
// and the entry line printed for each entry as it is packed or unpacked.
#include "service/package.h"

#include "foundation/bounded_text.h"
#include "foundation/installation_settings.h"
#include "foundation/memory.h"
#include "platform/platform.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

// Keeps the entries of a package as a doubly linked list in the order they were added, which is
// the order the packer writes them. package_list_append makes and links an entry, and
// package_list_add builds on it by reading mode and size from the file system. The list owns its
// entries and their paths, and releases them through package_list_drop or package_list_free. The
// mode text is derived from the mode, so package_mode_text has to run again whenever the mode
// changes.
package_list* package_list_new()
{
    auto* list = static_cast<package_list*>(allocate(sizeof(package_list), "unknown"));
    if (list == nullptr) return nullptr;
    list->time = static_cast<std::int64_t>(std::time(nullptr));
    // The packer stores this time as "t" and adds each entry's size and time to the key before
    // scrambling that entry's content.
    list->key = static_cast<std::uint32_t>(list->time);
    return list;
}

// When the status cannot be read the entry is still added and returned, with mode 0; the packer's
// kind check then refuses it. The entry's time is the moment of adding, not the file's own.
package_entry* package_list_add(package_list* list, const char* path)
{
    package_entry* entry = package_list_append(list, path);
    if (entry == nullptr) return nullptr;
    // Links are taken as they are, never followed: a packed tree holds directories and files only.
    platform_file_status status;
    if (platform_file_status_of(path, &status) == 0) {
        entry->mode = status.mode;
        entry->size = status.size;
        package_mode_text(entry);
    }
    return entry;
}

package_entry* package_list_append(package_list* list, const char* path)
{
    if (list == nullptr || path == nullptr) return nullptr;
    auto* entry = static_cast<package_entry*>(allocate(sizeof(package_entry), "unknown"));
    if (entry == nullptr) return nullptr;
    entry->path = allocate_string(path);
    // The entry is not linked yet, so releasing it here leaves the list untouched.
    if (entry->path == nullptr) return liberate(entry);
    entry->time = static_cast<std::int64_t>(std::time(nullptr));
    package_mode_text(entry);
    entry->previous = list->last;
    if (list->last != nullptr)
        list->last->next = entry;
    else
        list->first = entry;
    list->last = entry;
    // The count may start from a package's own "i", which can be as large as the type holds.
    if (list->count < INT32_MAX) list->count++;
    return entry;
}

package_list* package_list_free(package_list* list)
{
    if (list == nullptr) return nullptr;
    for (package_entry* entry = list->first; entry != nullptr;) {
        // The link is read first because the entry is gone after its release.
        package_entry* next = entry->next;
        entry->path = liberate(entry->path);
        liberate(entry);
        entry = next;
    }
    return liberate(list);
}

// The entry must belong to this list, since its missing neighbours move the list's first and last.
// The count is not lowered.
package_entry* package_list_drop(package_list* list, package_entry* entry)
{
    if (list == nullptr || entry == nullptr) return nullptr;
    if (entry->previous != nullptr)
        entry->previous->next = entry->next;
    else
        list->first = entry->next;
    if (entry->next != nullptr)
        entry->next->previous = entry->previous;
    else
        list->last = entry->previous;
    entry->path = liberate(entry->path);
    return liberate(entry);
}

// Writes twelve characters and a zero, exactly filling package_mode_text_area. The 0 rows print a
// fixed dash between the groups: mode 0x41ED gives "drwx-r-x-r-x".
void package_mode_text(package_entry* entry)
{
    static const struct {
        int bit;
        char letter;
    } letters[] = {
        {0x100, 'r'}, {0x80, 'w'}, {0x40, 'x'}, {0, '-'}, {0x20, 'r'}, {0x10, 'w'},
        {0x8, 'x'},   {0, '-'},    {0x4, 'r'},  {0x2, 'w'}, {0x1, 'x'},
    };
    char* text = entry->mode_text;
    *text++ = (entry->mode & package_directory_bit) ? 'd' : '-';
    for (const auto& letter : letters) *text++ = (letter.bit != 0 && !(entry->mode & letter.bit)) ? '-' : letter.letter;
    *text = 0;
}

// An entry with neither kind bit prints nothing.
void package_print_entry(const package_entry* entry)
{
    auto size = static_cast<unsigned long long>(entry->size);
    if (entry->mode & package_directory_bit)
        std::printf("directory: %8llu %s %s\n", size, entry->mode_text, entry->path);
    else if (entry->mode & package_file_bit)
        std::printf("file:      %8llu %s %s\n", size, entry->mode_text, entry->path);
}

// An unset engine or system counts as empty, so with neither set the name is "vorn64-.json".
void package_file_name(char* buffer, std::size_t capacity)
{
    const installation_settings_record& settings = installation_settings;
    text_format(buffer, capacity, "vorn64%s-%s.json", settings.engine != nullptr ? settings.engine : "",
                settings.system != nullptr ? settings.system : "");
}
