// Which names may reach the file system and which may name an account, and the depot's time stamps.
#include "depot/depot.h"
#include "depot/depot_internal.h"

#include <chrono>
#include <cstdio>

bool depot_name_is_safe(const std::string& name)
{
    if (name.empty() || name[0] == '.') return false;
    if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return false;
    return name.find("..") == std::string::npos;
}

bool depot_user_name_is_valid(const std::string& name)
{
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-' || c == '@';
        if (!allowed) return false;
    }
    return true;
}

std::string depot_time_text(std::time_t time)
{
    using namespace std::chrono;
    sys_seconds moment{seconds{time}};
    sys_days day = floor<days>(moment);
    year_month_day date{day};
    hh_mm_ss clock{moment - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02uZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<unsigned>(clock.hours().count()), static_cast<unsigned>(clock.minutes().count()),
                  static_cast<unsigned>(clock.seconds().count()));
    return text;
}
