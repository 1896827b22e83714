// The package unpacker on arbitrary package files, in a scratch directory: whatever the package
// says, nothing may be written outside the scratch directory, the unpacker must end where it
// started, and only a whole package may unpack.
#include "foundation/installation_settings.h"
#include "fuzz/fuzz_support.h"
#include "service/package.h"

#include <cctype>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_box();
    installation_settings.engine = "fuzz";
    fuzz_balance balance;
    fuzz_write_file("vorn64fuzz-win11.json", data, size);
    int result = package_unpack();
    // A package that unpacks must be whole: its top-level object closed by its brace.
    std::size_t last = size;
    while (last > 0 && std::isspace(data[last - 1]))
        last--;
    if (result == 0 && (last == 0 || data[last - 1] != '}')) fuzz_fail("a package cut short was unpacked");
    balance.check();
    fuzz_check_confined();
    fuzz_clear_box();
    return 0;
}
