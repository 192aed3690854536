// Dates and server time.
//
// ServerTime::timestamp() is the server clock: seconds since the epoch that
// never run backwards, even when the system clock is set back. `date` is the
// one calendar value of the base library, with its ordering and text forms.
//
// Ownership: text functions write into caller buffers (at least 1000 bytes)
// or std::string; new_date results are freed with destroyDate;
// Time_Stamp/gm_time_stamp return a static buffer overwritten by the next call.
// Threads: single-threaded per process; the clock state is process-wide and
// unlocked, and a forked process continues from the values it inherited.
#ifndef VORDA_GENERAL_VORDA_TIME_H
#define VORDA_GENERAL_VORDA_TIME_H

#include <cstdint>
#include <ctime>
#include <string>

// Flag bits of date::flags.
enum : int {
    DATE_UNSET = 1,        // no date; shown as "(not defined)"
    DATE_HAS_TIME = 2,     // has a time of day; otherwise only the local day counts
    DATE_YEARS_MINUS66 = 4, // true year is 66 years before the stored one (1904-1969)
    DATE_YEARS_PLUS66 = 8,  // true year is 66 years after the stored one (2037-2102)
};

struct date {
    int32_t when = 0;  // seconds since the epoch, 32-bit as in stored formats
    int flags = 0;
};

bool operator==(const date& a, const date& b);  // datecmp(a, b) == 0
bool operator<(const date& a, const date& b);
bool operator>(const date& a, const date& b);

date* new_date();
void destroyDate(date* d);

// Full month names, filled by init_date on first use.
extern const char* months[12];
void init_date();

class ServerTime {
public:
    // Server time in seconds, never smaller than a value returned before.
    static time_t timestamp(bool unused = false);
    // Receives a pair of timestamps; does nothing.
    static void updateSync(int, int);
    // One clock reading for the given system time; timestamp() is
    // step(time(nullptr)). Exposed so the catch-up arithmetic can be checked.
    static time_t step(time_t systemNow);

    static time_t offset;        // seconds added to the system time
    static time_t lastValue;     // last value returned
    static time_t catchUpStart;  // time of the last catch-up step
};

// ServerTime::timestamp(false).
time_t timestamp();

// Sets *d to the current server time as a calendar day (flags 0) and returns
// the time; a NULL date returns the flag argument.
time_t date_today(date* d, bool flag = false);
// The same with a time of day (flags 2).
time_t date_and_time_today(date* d, bool flag = false);

// Local time of t as "%x %X" into buffer (up to 1000 bytes); returns buffer.
char* timestamp_str(char* buffer, time_t t);
// Text form of a date into buffer (up to 1000 bytes); returns buffer.
// NULL date: ""; unset: "(not defined)"; with time: "%x %X"; a calendar
// day: "05 March 2014".
char* datetostr(char* buffer, const date* d);
void datetostr(std::string& out, const date* d);
// As datetostr, a date with time written "%m/%d/%Y %H:%M:%S".
void datetostr_tokenstream(std::string& out, const date* d);

// -1, 0, 1. Unset/NULL sort first; dates with time compare by stored time,
// otherwise by local calendar day.
int datecmp(const date* a, const date* b);
// Both fields identical.
bool datesEqual(const date* a, const date* b);

// The stored time, or -1 for NULL or a date with flag 1, 4 or 8.
time_t date_to_timestamp(const date* d);
// Sets {t, 2}, or flag 1 when t < 1.
void timestamp_to_date(date* d, time_t t);
// mktime with the system deciding daylight saving; -1 when the calendar date
// was not valid (the conversion changed day, month or year).
time_t tm_to_time_t(struct tm* tm);

// UTC "YYYYMMDDHHMMZ"; "(not defined)" for an unset date; "" for NULL.
void dateToGeneralizedTime(std::string& out, const date* d);
// Reads "%4d%2d%2d%2d%2dZ" as local time; all five numbers are required,
// else *d stays {0, 0}. Returns whether it parsed.
bool generalizedTimeToDate(date* d, const char* text);
// "YYYY-MM-DDTHH:MM:SS" (UTC) for a date with time, "YYYY-MM-DD" (local) for
// a calendar day.
std::string epochFriendlyUTC(const date* d);
// Parses a date text (free form such as "5 mar 14", then fixed forms).
// On failure the date becomes unset and false is returned.
bool strtodate(date* d, const char* text);

// strftime into a buffer of size bytes, doubling while the result is empty,
// at most tries times; "" when every try fails.
std::string vorda_strftime(size_t size, const char* fmt, const struct tm* tm, int tries);
std::string vorda_strftime(const char* fmt, const struct tm* tm);

// Whole hours between local time and UTC now.
int time_zone_bias();
// Seconds between UTC and local time at t; one hour less when dst is asked
// and daylight saving is in effect.
long get_local_time_offset(time_t t, bool dst);

// asctime of the server time in local time / "UTC " + asctime in UTC.
const char* Time_Stamp();
const char* gm_time_stamp();
// User plus system time of the process and its waited-for children, in
// clock ticks, times 10.
long Time_CPU();

#endif
