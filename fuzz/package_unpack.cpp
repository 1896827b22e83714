// The package unpacker on arbitrary package files, in a scratch directory: whatever the package
// says, nothing may be written outside the scratch directory, and the unpacker must end where it
// started.
#include "foundation/installation_settings.h"
#include "fuzz/fuzz_support.h"
#include "service/package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_box();
    installation_settings.engine = "fuzz";
    fuzz_balance balance;
    fuzz_write_file("vorn64fuzz-win11.json", data, size);
    package_unpack();
    balance.check();
    fuzz_check_confined();
    fuzz_clear_box();
    return 0;
}
