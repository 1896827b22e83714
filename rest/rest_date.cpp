// HTTP dates in the fixed form of RFC 7231 ("Wed, 01 Jan 2025 00:00:00 GMT"), always in UTC and
// with English names whatever the process locale says.
#include "foundation/bounded_text.h"
#include "rest/rest.h"

#include <chrono>

namespace {

constexpr std::size_t rest_date_area = 64;
constexpr const char* rest_day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* rest_month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// The form has room for four year digits; times outside years 0 to 9999 get no date at all.
constexpr std::chrono::sys_seconds rest_first_moment{std::chrono::sys_days{std::chrono::year{0} / 1 / 1}};
constexpr std::chrono::sys_seconds rest_end_moment{std::chrono::sys_days{std::chrono::year{10000} / 1 / 1}};

}  // namespace

rest_header* rest_date_header(rest_response* response, const char* name, std::time_t time)
{
    using namespace std::chrono;
    if (response == nullptr) return nullptr;
    if (time < rest_first_moment.time_since_epoch().count() || time >= rest_end_moment.time_since_epoch().count())
        return nullptr;
    sys_seconds moment{seconds{time}};
    sys_days day = floor<days>(moment);
    year_month_day date{day};
    int year = static_cast<int>(date.year());
    hh_mm_ss clock{moment - day};
    char text[rest_date_area];
    text_format(text, sizeof text, "%s, %02u %s %04u %02u:%02u:%02u GMT", rest_day_names[weekday{day}.c_encoding()],
                static_cast<unsigned>(date.day()), rest_month_names[static_cast<unsigned>(date.month()) - 1],
                static_cast<unsigned>(year), static_cast<unsigned>(clock.hours().count()),
                static_cast<unsigned>(clock.minutes().count()), static_cast<unsigned>(clock.seconds().count()));
    return rest_response_header(response, name, text);
}
