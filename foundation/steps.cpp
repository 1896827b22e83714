// Step reporting: verbose form prints each announcement and "OK"; quiet form remembers the last
// announcement and prints it with " : OK". The failure line is the same in both forms.
#include "foundation/steps.h"

#include "foundation/bounded_text.h"
#include "foundation/installation_settings.h"

#include <cstdio>

void announce_step(const char* label)
{
    if (installation_settings.verbose != 0) {
        std::printf("%s\n", label != nullptr ? label : "");
        return;
    }
    // Longer announcements (paths, arguments) are cut to what the label holds.
    text_copy(installation_settings.step_label, sizeof installation_settings.step_label, label);
}

int report_ok()
{
    if (installation_settings.verbose != 0)
        std::printf("OK\n");
    else
        std::printf("%s : OK\n", installation_settings.step_label);
    return 0;
}

unsigned install_error(unsigned code, const char* subject, const char* detail)
{
    std::printf("\ninstall:error:%u:%s:%s\n", code, subject != nullptr ? subject : "", detail != nullptr ? detail : "");
    return code;
}
