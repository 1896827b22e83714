// TLS configuration files: each file name is read once into a record kept in a process-wide cache,
// and applying a record copies its files and passphrase into the security settings.
#include "foundation/diagnostics.h"
#include "foundation/memory.h"
#include "tls/tls_internal.h"
#include "xml/xml.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Head and tail of a doubly linked list that owns its records; both are null while it is empty.
// Records join at the tail and leave only when tls_configuration_purge empties the list, so a
// pointer from tls_configuration_load stays good until then.
tls_configuration* tls_cache_first = nullptr;
tls_configuration* tls_cache_last = nullptr;

// Names are compared byte for byte, so two spellings of one path get separate records.
tls_configuration* tls_cached(const char* file_name)
{
    for (tls_configuration* entry = tls_cache_first; entry != nullptr; entry = entry->next)
        if (std::strcmp(entry->file, file_name) == 0) return entry;
    return nullptr;
}

void tls_cache_append(tls_configuration* configuration)
{
    // The first record gets a null previous here; next is already null from the zeroed record.
    configuration->previous = tls_cache_last;
    if (tls_cache_last != nullptr)
        tls_cache_last->next = configuration;
    else
        tls_cache_first = configuration;
    tls_cache_last = configuration;
}

char* tls_read_text(xml_element* element, const char* name)
{
    return xml_atribute_text(xml_find_atribute(element, name));
}

// The attributes in the order of the file format; the first occurrence of a name counts.
void tls_read_element(tls_configuration* configuration, xml_element* element)
{
    configuration->id = tls_read_text(element, "id");
    configuration->name = tls_read_text(element, "name");
    // Bits are added, never replaced, so "option" and "mode" combine: an option of 4 with a mode
    // word worth 8 gives 12.
    if (xml_atribute* option = xml_find_atribute(element, "option"); option != nullptr)
        configuration->option |= static_cast<std::uint32_t>(xml_atribute_number(option));
    if (xml_atribute* authenticate = xml_find_atribute(element, "authenticate"); authenticate != nullptr)
        configuration->authenticate = xml_atribute_number(authenticate);
    configuration->key = tls_read_text(element, "key");
    configuration->certificate = tls_read_text(element, "certificate");
    configuration->passphrase = tls_read_text(element, "passphrase");
    configuration->authority = tls_read_text(element, "authority");
    // tls_parse_mode takes over the text, so it is not liberated here.
    if (xml_atribute* mode = xml_find_atribute(element, "mode"); mode != nullptr)
        configuration->option |= tls_parse_mode(xml_atribute_text(mode));
}

void tls_read_file(tls_configuration* configuration)
{
    xml_element* root = xml_load_document(configuration->file);
    if (root == nullptr) {
        if (check_verbose() != 0) std::printf("Failed to load TLS configuration from : %s \n", configuration->file);
        return;
    }
    if (check_verbose() != 0) std::printf("Loading TLS configuration from : %s \n", configuration->file);
    xml_element* element = xml_find_element(root, "tls");
    if (element != nullptr) tls_read_element(configuration, element);
    xml_drop_document(root);
}

// Hooks for the two optimisation bits; nothing in this system needs them.
void tls_optimise_client(int) {}
void tls_optimise_local(int) {}

// Liberates the texts before the record that holds their pointers. It does not unlink the record;
// the caller must have read next beforehand.
tls_configuration* tls_liberate_configuration(tls_configuration* configuration)
{
    liberate(configuration->file);
    liberate(configuration->id);
    liberate(configuration->name);
    liberate(configuration->key);
    liberate(configuration->certificate);
    liberate(configuration->passphrase);
    liberate(configuration->authority);
    return liberate(configuration);
}

}  // namespace

tls_configuration* tls_configuration_load(const char* file_name)
{
    if (file_name == nullptr) return nullptr;
    // A known name is answered without reading the file again, so an edited file takes effect only
    // after a purge.
    if (tls_configuration* known = tls_cached(file_name); known != nullptr) return known;
    void* memory = allocate(static_cast<int>(sizeof(tls_configuration)), "unknown");
    if (memory == nullptr) {
        if (check_verbose() != 0) std::printf("Failed to Allocate TLS configuration\n");
        return nullptr;
    }
    auto* configuration = new (memory) tls_configuration{};
    configuration->file = allocate_string(file_name);
    // The name must exist before the record joins the cache, because tls_cached compares the name
    // of every entry.
    if (configuration->file == nullptr) return liberate(configuration);
    // Joining comes before reading, so a file that fails to load is cached too, with null texts,
    // and is not tried again until a purge.
    tls_cache_append(configuration);
    tls_read_file(configuration);
    // Gives a level to a record that names none: 0x0404 has refuse-invalid set and becomes
    // 0x10404, while 0x0004 becomes 0x4004. A record with a level bit, such as 0x8004, stays as it
    // is.
    if ((configuration->option & tls_level_mask) == 0)
        configuration->option |= (configuration->option & tls_option_refuse_invalid) != 0
                                      ? tls_option_valid_certificate
                                      : tls_option_accept_invalid;
    tls_show_options(configuration->option);
    return configuration;
}

// A text the record lacks is null and leaves the current setting alone, so a key or authority
// applied earlier stays in force.
int tls_configuration_apply(tls_configuration* configuration)
{
    if (configuration == nullptr) return 0;
    // tls_build_context takes the same lock number, so the four settings change together as far as
    // a build there is concerned.
    security_lock(0, "configuration");
    if ((configuration->option & tls_option_optimise_client) != 0) tls_optimise_client(1);
    if ((configuration->option & tls_option_optimise_local) != 0) tls_optimise_local(1);
    tls_set_key_file(configuration->key);
    tls_set_certificate_file(configuration->certificate);
    tls_set_passphrase(configuration->passphrase);
    tls_set_authority_file(configuration->authority);
    security_unlock(0, "configuration");
    return 0;
}

// The cache keeps the record; the null result lets a caller clear its pointer in the same
// statement.
tls_configuration* tls_configuration_release(tls_configuration*) { return nullptr; }

// Every record pointer handed out earlier is invalid afterwards.
int tls_configuration_purge()
{
    while (tls_cache_first != nullptr) {
        tls_configuration* next = tls_cache_first->next;
        tls_liberate_configuration(tls_cache_first);
        tls_cache_first = next;
    }
    // Without this the next append would write through a liberated record.
    tls_cache_last = nullptr;
    return 0;
}

// Loads and caches the file on first use without touching the security settings. The result is a
// copy, so it outlives a purge.
char* tls_configuration_certificate(const char* file_name)
{
    tls_configuration* configuration = tls_configuration_load(file_name);
    if (configuration == nullptr || configuration->certificate == nullptr) return nullptr;
    return allocate_string(configuration->certificate);
}

char* tls_configuration_key(const char* file_name)
{
    tls_configuration* configuration = tls_configuration_load(file_name);
    if (configuration == nullptr || configuration->key == nullptr) return nullptr;
    return allocate_string(configuration->key);
}
