// Working directories of the exchanges with the service and the depot: created private, filled with
// the TLS material, entered, and emptied and removed again in a fixed order.
#include "installer/working_directory.h"

#include "foundation/bounded_text.h"
#include "foundation/steps.h"

#include <cerrno>
#include <initializer_list>

namespace {

unsigned working_errno() { return static_cast<unsigned>(errno); }

}  // namespace

void working_directory_name(char* buffer, std::size_t capacity, unsigned stamp)
{
    text_format(buffer, capacity, "qxt%u", stamp);
}

int prepare_working_directory(unsigned stamp)
{
    char name[working_directory_area];
    working_directory_name(name, sizeof name, stamp);
    // Private: it holds the run's private key and the answers of the service.
    if (make_private_directory(name) != 0) return static_cast<int>(install_error(working_errno(), name, "create directory"));
    if (change_directory(name) != 0) return static_cast<int>(install_error(working_errno(), name, "change directory"));
    if (make_private_directory("rest") != 0)
        return static_cast<int>(install_error(working_errno(), "rest", "create directory"));
    if (make_private_directory("security") != 0)
        return static_cast<int>(install_error(working_errno(), "security", "create directory"));
    return prepare_security();
}

int clean_working_directory(unsigned stamp)
{
    char name[working_directory_area];
    working_directory_name(name, sizeof name, stamp);
    remove_file("ozu.log");  // present only when debug lines were written
    if (remove_directory("rest") != 0) return static_cast<int>(install_error(working_errno(), "rest", "remove directory"));
    if (remove_security_files() != 0)
        return static_cast<int>(install_error(working_errno(), "security", "remove security"));
    if (remove_directory("security") != 0)
        return static_cast<int>(install_error(working_errno(), "security", "remove directory"));
    if (change_directory("..") != 0) return static_cast<int>(install_error(working_errno(), "..", "change directory"));
    if (remove_directory(name) != 0) return static_cast<int>(install_error(working_errno(), name, "remove directory"));
    return 0;
}

int remove_security_files()
{
    if (change_directory("security") != 0)
        return static_cast<int>(install_error(working_errno(), "security", "change directory"));
    for (const char* file : {"privkey.pem", "cert.pem", "chain.pem", "fullchain.pem", "tls.xml"}) {
        if (remove_file(file) != 0) {
            int error = errno;
            install_error(static_cast<unsigned>(error), file, "delete file");
            errno = error;  // the caller's line reports the same number
            return error;
        }
    }
    if (change_directory("..") != 0) return static_cast<int>(install_error(working_errno(), "..", "change directory"));
    return 0;
}
