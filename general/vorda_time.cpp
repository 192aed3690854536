// Dates and server time.

#include "general/vorda_time.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/times.h>

namespace {

// The formatters here write this text for an unset date and strtodate compares against it, so an
// unset date survives a trip through text. Changing the words would stop text saved earlier from
// reading back as unset.
const char kNotDefined[] = "(not defined)";
// Indexed by tm_mon, so January is 0. The first three letters differ for all twelve names, which
// lets parseFreeForm accept short forms such as "jun" and "jul".
const char* const kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};

// Calendar years outside the 32-bit range of `when` are stored 66 years
// nearer, marked by a flag.
int trueYear(const struct tm& tm, int flags) {
    int year = tm.tm_year + 1900;
    if (flags & DATE_YEARS_MINUS66) return year - 66;
    if (flags & DATE_YEARS_PLUS66) return year + 66;
    return year;
}

bool isUnset(const date* d) {
    return !d || (d->flags & DATE_UNSET);
}

bool localTm(time_t t, struct tm* out) {
    return localtime_r(&t, out) != nullptr;
}

void setUnset(date* d) {
    d->when = 0;
    d->flags = DATE_UNSET;
}

// Moves a year outside 1970-2036 66 years nearer and returns the flag that
// records the move.
int shiftYear(int* year) {
    // One move brings 1904-2102 into 1970-2036: 1904 becomes 1970 and 2102 becomes 2036. A year
    // further out stays outside after its single move, and the callers' check of the resulting
    // time refuses it.
    if (*year < 1970) {
        *year += 66;
        return DATE_YEARS_MINUS66;
    }
    if (*year > 2036) {
        *year -= 66;
        return DATE_YEARS_PLUS66;
    }
    return 0;
}

// Stores a local calendar day (at midnight) with the year shift; false when
// the day is not a valid date or gives a negative time.
bool storeCalendarDay(date* d, int year, int month, int day) {
    int flags = shiftYear(&year);
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    // A day the calendar lacks gives -1, so the sign test below covers that case together with
    // times before the epoch. *d is written after the check and keeps its old value on failure.
    time_t t = tm_to_time_t(&tm);
    if (t < 0 || t > INT32_MAX) return false;
    d->when = static_cast<int32_t>(t);
    d->flags = flags;
    return true;
}

// The shared text form; timeFormat is used for a date with a time of day.
void formatDate(std::string& out, const date* d, const char* timeFormat) {
    out.clear();
    if (!d) return;
    struct tm tm;
    if ((d->flags & DATE_UNSET) || !localTm(d->when, &tm)) {
        out = kNotDefined;
        return;
    }
    // A date with a moved year takes the day form even if it has a time, because strftime would
    // print the year held in tm, which is the stored one and not the true one.
    if ((d->flags & DATE_HAS_TIME) && !(d->flags & (DATE_YEARS_MINUS66 | DATE_YEARS_PLUS66))) {
        out = vorda_strftime(timeFormat, &tm);
        return;
    }
    init_date();
    char buf[64];
    snprintf(buf, sizeof buf, "%02d %3s %04d", tm.tm_mday, months[tm.tm_mon], trueYear(tm, d->flags));
    out = buf;
}

}  // namespace

const char* months[12] = {};

void init_date() {
    if (months[0]) return;
    for (int i = 0; i < 12; ++i) months[i] = kMonthNames[i];
}

date* new_date() {
    return new date();
}

void destroyDate(date* d) {
    delete d;
}

// ---- Server clock ----

time_t ServerTime::offset = 0;
time_t ServerTime::lastValue = 0;
time_t ServerTime::catchUpStart = 0;

// Holds the clock when the system time falls back, then shrinks offset step by step to zero. With
// lastValue 1000 and a system time of 900 the result is 1000 and offset becomes 100; at 910 the
// sum is 1010, s is 2, and the result is 1008 with offset 98.
time_t ServerTime::step(time_t systemNow) {
    time_t now = systemNow + offset;
    if (now < lastValue) {
        // The system clock went back: hold at the last value. The offset is
        // the whole gap, including a correction still running, so that the
        // next reading continues from here.
        offset = lastValue - systemNow;
        catchUpStart = lastValue;
        return lastValue;
    }
    // Below five seconds the division by 5 would give 0, so catchUpStart stays put and short gaps
    // add up. The bound also keeps the order: at catchUpStart + 5 the step is 1, giving
    // catchUpStart + 4, the highest value this branch can have returned since the last step.
    if (offset == 0 || now <= catchUpStart + 4) {
        lastValue = now;
        return now;
    }
    // Work the correction off by at most a fifth of the time elapsed.
    time_t s = (now - catchUpStart) / 5;
    // Keeps offset from turning negative, so the clock ends level with the system time.
    if (s > offset) s = offset;
    offset -= s;
    now -= s;
    catchUpStart = now;
    lastValue = now;
    return now;
}

time_t ServerTime::timestamp(bool) {
    return step(time(nullptr));
}

void ServerTime::updateSync(int, int) {}

time_t timestamp() {
    return ServerTime::timestamp(false);
}

// ---- Dates ----

time_t date_today(date* d, bool flag) {
    if (!d) return flag;
    time_t t = timestamp();
    d->when = static_cast<int32_t>(t);
    d->flags = 0;
    return t;
}

time_t date_and_time_today(date* d, bool flag) {
    if (!d) return flag;
    time_t t = timestamp();
    d->when = static_cast<int32_t>(t);
    d->flags = DATE_HAS_TIME;
    return t;
}

char* timestamp_str(char* buffer, time_t t) {
    struct tm tm;
    if (!localTm(t, &tm) || strftime(buffer, 1000, "%x %X", &tm) == 0) buffer[0] = '\0';
    return buffer;
}

char* datetostr(char* buffer, const date* d) {
    std::string text;
    formatDate(text, d, "%x %X");
    snprintf(buffer, 1000, "%s", text.c_str());
    return buffer;
}

void datetostr(std::string& out, const date* d) {
    formatDate(out, d, "%x %X");
}

void datetostr_tokenstream(std::string& out, const date* d) {
    formatDate(out, d, "%m/%d/%Y %H:%M:%S");
}

int datecmp(const date* a, const date* b) {
    bool ua = isUnset(a), ub = isUnset(b);
    if (ua || ub) return ua == ub ? 0 : (ua ? -1 : 1);
    // The flags come before the stored times because a moved year would mislead: 1968 is stored as
    // 2034 and would sort after 2000. Dates with the same flag moved by the same 66 years, so
    // their stored values compare directly.
    bool a4 = a->flags & DATE_YEARS_MINUS66, b4 = b->flags & DATE_YEARS_MINUS66;
    if (a4 != b4) return a4 ? -1 : 1;
    bool a8 = a->flags & DATE_YEARS_PLUS66, b8 = b->flags & DATE_YEARS_PLUS66;
    if (a8 != b8) return a8 ? 1 : -1;
    if ((a->flags & DATE_HAS_TIME) && (b->flags & DATE_HAS_TIME))
        return a->when < b->when ? -1 : (a->when > b->when ? 1 : 0);
    // Reached when at least one side has no time of day. A calendar day of 5 March therefore
    // equals 5 March 10:00.
    struct tm ta, tb;
    if (!localTm(a->when, &ta) || !localTm(b->when, &tb))
        return a->when < b->when ? -1 : (a->when > b->when ? 1 : 0);
    if (ta.tm_year != tb.tm_year) return ta.tm_year < tb.tm_year ? -1 : 1;
    if (ta.tm_yday != tb.tm_yday) return ta.tm_yday < tb.tm_yday ? -1 : 1;
    return 0;
}

bool operator==(const date& a, const date& b) {
    return datecmp(&a, &b) == 0;
}

bool operator<(const date& a, const date& b) {
    return datecmp(&a, &b) < 0;
}

bool operator>(const date& a, const date& b) {
    return datecmp(&a, &b) > 0;
}

// Stricter than operator==, which goes through datecmp: a calendar day and a time on that day
// differ here. Two NULL pointers are equal.
bool datesEqual(const date* a, const date* b) {
    if (!a || !b) return a == b;
    return a->when == b->when && a->flags == b->flags;
}

time_t date_to_timestamp(const date* d) {
    if (!d || (d->flags & (DATE_UNSET | DATE_YEARS_MINUS66 | DATE_YEARS_PLUS66))) return -1;
    return d->when;
}

void timestamp_to_date(date* d, time_t t) {
    if (!d) return;
    // The upper bound protects the narrowing to 32 bits; a larger time becomes unset as well.
    if (t < 1 || t > INT32_MAX) {
        setUnset(d);
        return;
    }
    d->when = static_cast<int32_t>(t);
    d->flags = DATE_HAS_TIME;
}

time_t tm_to_time_t(struct tm* tm) {
    if (!tm) return -1;
    // mktime normalises fields instead of refusing them: 30 February 2014 comes back as 2 March.
    // Saving the requested day first makes such a change visible. The caller's struct is altered
    // even when -1 is returned.
    int year = tm->tm_year, month = tm->tm_mon, day = tm->tm_mday;
    tm->tm_isdst = -1;
    time_t t = mktime(tm);
    if (t == -1 || tm->tm_year != year || tm->tm_mon != month || tm->tm_mday != day) return -1;
    return t;
}

// ---- Other text forms ----

void dateToGeneralizedTime(std::string& out, const date* d) {
    out.clear();
    if (!d) return;
    struct tm tm;
    time_t t = d->when;
    if ((d->flags & DATE_UNSET) || !gmtime_r(&t, &tm)) {
        out = kNotDefined;
        return;
    }
    char buf[64];
    snprintf(buf, sizeof buf, "%.4d%.2d%.2d%.2d%.2dZ", trueYear(tm, d->flags), tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min);
    out = buf;
}

bool generalizedTimeToDate(date* d, const char* text) {
    if (!d || !text) return false;
    int year, month, day, hour, minute;
    char zone = 0;
    // Five conversions are enough, so the closing letter may be missing. The failure returns leave
    // *d as it was.
    if (sscanf(text, "%4d%2d%2d%2d%2d%c", &year, &month, &day, &hour, &minute, &zone) < 5) return false;
    // The text is UTC, as written by dateToGeneralizedTime; the year shift
    // keeps years outside 1970-2036 within the 32-bit field.
    int flags = shiftYear(&year);
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    time_t t = timegm(&tm);
    if (t < 0 || t > INT32_MAX) return false;
    d->when = static_cast<int32_t>(t);
    d->flags = flags;
    return true;
}

std::string epochFriendlyUTC(const date* d) {
    if (!d) return std::string();
    struct tm tm;
    time_t t = d->when;
    bool hasTime = d->flags & DATE_HAS_TIME;
    // A calendar day means the local day: local midnight read in UTC falls on the day before in
    // zones east of Greenwich, so localtime_r is used for it.
    if ((d->flags & DATE_UNSET) || !(hasTime ? gmtime_r(&t, &tm) : localtime_r(&t, &tm))) return kNotDefined;
    char buf[64];
    int year = trueYear(tm, d->flags);
    if (hasTime)
        snprintf(buf, sizeof buf, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min, tm.tm_sec);
    else
        snprintf(buf, sizeof buf, "%.4d-%.2d-%.2d", year, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

namespace {

enum class FreeForm { Parsed, Invalid, TryFixed };

// "5 mar 14", "March 5, 2014": a month name (three letters or more of it), a
// day and an optional year, in any order; the rest is ignored once all three
// are known.
FreeForm parseFreeForm(date* d, const char* text) {
    init_date();
    int day = 0, month = -1, year = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p == ' ' || *p == '\t') ++p;
    while (*p && !(day && month >= 0 && year)) {
        if (*p == ' ' || *p == '\t' || ispunct(*p)) {
            ++p;
        } else if (isalpha(*p)) {
            const unsigned char* start = p;
            while (isalpha(*p)) ++p;
            size_t len = static_cast<size_t>(p - start);
            if (len < 3 || month >= 0) return FreeForm::TryFixed;
            for (int m = 0; m < 12 && month < 0; ++m) {
                if (strlen(months[m]) >= len && strncasecmp(months[m], reinterpret_cast<const char*>(start), len) == 0)
                    month = m;
            }
            // A word that is no month, such as "Wed" in "Wed Mar 5 10:00:00 2014", leaves the text
            // to the fixed forms.
            if (month < 0) return FreeForm::TryFixed;
        } else if (isdigit(*p)) {
            long n = 0;
            while (isdigit(*p)) {
                // Stops adding once n has six digits, so a long run cannot overflow. The digits
                // are still consumed, and such an n fails the year range below.
                if (n < 100000) n = n * 10 + (*p - '0');
                ++p;
            }
            // The first number below 32 is the day and the next number the year: "5 mar 14" is 5
            // March 2014, "14 mar 5" is 14 March 2005. Zero is refused as a day because it also
            // means not seen yet.
            if (!day && n < 32) {
                if (n == 0) return FreeForm::TryFixed;
                day = static_cast<int>(n);
            } else if (!year) {
                // Two-digit years turn at 50: 49 gives 2049 and 50 gives 1950. Longer ones are
                // limited to the range shiftYear can bring into 1970-2036.
                if (n < 100) {
                    year = static_cast<int>(n < 50 ? 2000 + n : 1900 + n);
                } else if (n >= 1904 && n <= 2102) {
                    year = static_cast<int>(n);
                } else {
                    return FreeForm::TryFixed;
                }
            } else {
                // Numeric dates end here: "3/5/14" gives day 3 and year 2005, then 14 has no
                // place, so the fixed forms decide.
                return FreeForm::TryFixed;
            }
        } else {
            return FreeForm::TryFixed;
        }
    }
    if (!day || month < 0) return FreeForm::TryFixed;
    if (!year) {
        struct tm now;
        year = localTm(timestamp(), &now) ? now.tm_year + 1900 : 1970;
    }
    // The parts were recognised, so a day that does not exist, such as "30 feb 2014", is final:
    // Invalid keeps strtodate from trying the fixed forms on it.
    return storeCalendarDay(d, year, month, day) ? FreeForm::Parsed : FreeForm::Invalid;
}

bool onlyBlanksFrom(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return *p == '\0';
}

bool parseFixedForms(date* d, const char* text) {
    // "3/5/14 10:00" reads with the four-digit year "3/5/2014 10:00".
    std::string rewritten(text);
    int a, b, y, consumed = 0;
    // %n stores the offset where the year begins and is not counted by sscanf, so 3 means both
    // numbers and the year were read.
    if (sscanf(text, " %d/%d/%n%d", &a, &b, &consumed, &y) == 3 && consumed > 0) {
        const char* yp = text + consumed;
        if (isdigit(static_cast<unsigned char>(yp[0])) && isdigit(static_cast<unsigned char>(yp[1])) &&
            !isdigit(static_cast<unsigned char>(yp[2]))) {
            rewritten = std::string(text, consumed) + (y < 50 ? "20" : "19") + std::string(yp);
        }
    }
    struct Form {
        const char* format;
        bool hasTime;
    };
    // Order decides between readings: "3/5/2014" matches month first and is 5 March, while
    // "25/12/2014" has no month 25 and falls through to the day-first form.
    static const Form kForms[] = {{"%c", true},           {"%C", true},          {"%x", false},
                                  {"%X", true},           {"%m/%d/%Y %T", true}, {"%m/%d/%Y", false},
                                  {"%d/%m/%Y %T", true},  {"%d/%m/%Y", false}};
    for (const Form& form : kForms) {
        struct tm tm = {};
        // strptime leaves fields alone that the form does not mention, so INT_MIN still there
        // afterwards shows that no hour or minute was read. It has to become 0 before mktime.
        tm.tm_hour = tm.tm_min = INT_MIN;
        const char* end = strptime(rewritten.c_str(), form.format, &tm);
        // The whole text must be the form: a partial match would read a
        // different date out of its front.
        if (!end || !onlyBlanksFrom(end)) continue;
        bool timeSet = tm.tm_hour != INT_MIN || tm.tm_min != INT_MIN;
        if (tm.tm_hour == INT_MIN) tm.tm_hour = 0;
        if (tm.tm_min == INT_MIN) tm.tm_min = 0;
        tm.tm_isdst = -1;
        // -1 is also the valid time one second before the epoch; clearing errno lets the test
        // below tell it from a failure.
        errno = 0;
        time_t t = mktime(&tm);
        // What the 32-bit field cannot hold is the conversion's range error.
        if ((t == -1 && errno) || t < INT32_MIN || t > INT32_MAX) continue;
        d->when = static_cast<int32_t>(t);
        d->flags = (form.hasTime && timeSet) ? DATE_HAS_TIME : 0;
        return true;
    }
    return false;
}

}  // namespace

bool strtodate(date* d, const char* text) {
    // These refusals leave *d untouched, unlike a failed parse, which makes it unset.
    if (!d || !text || strlen(text) >= 1000) return false;
    if (strcmp(text, kNotDefined) == 0) {
        setUnset(d);
        return true;
    }
    switch (parseFreeForm(d, text)) {
        case FreeForm::Parsed: return true;
        case FreeForm::Invalid: setUnset(d); return false;
        case FreeForm::TryFixed: break;
    }
    if (parseFixedForms(d, text)) return true;
    setUnset(d);
    return false;
}

std::string vorda_strftime(size_t size, const char* fmt, const struct tm* tm, int tries) {
    if (!fmt || !tm || size == 0) return std::string();
    std::vector<char> buf;
    // strftime returns 0 both for a buffer that is too small and for an empty result, so the
    // number of tries is what ends the loop. The short overload starts at 20 bytes and its eighth
    // try uses 2560.
    for (int i = 0; i < tries; ++i, size *= 2) {
        buf.resize(size);
        size_t n = strftime(buf.data(), size, fmt, tm);
        if (n > 0) return std::string(buf.data(), n);
    }
    return std::string();
}

std::string vorda_strftime(const char* fmt, const struct tm* tm) {
    return vorda_strftime(20, fmt, tm, 8);
}

int time_zone_bias() {
    struct tm tm;
    time_t now = time(nullptr);
    if (!localTm(now, &tm)) return 0;
    // Division truncates toward zero: an offset of 5 hours 30 minutes gives 5, and minus 3 hours
    // 30 minutes gives -3.
    return static_cast<int>(tm.tm_gmtoff / 3600);
}

long get_local_time_offset(time_t t, bool dst) {
    struct tm tm;
    if (!localTm(t, &tm)) return 0;
    long offset = tm.tm_gmtoff;
    if (dst && tm.tm_isdst > 0) offset -= 3600;
    return offset;
}

const char* Time_Stamp() {
    static char buf[64];
    struct tm tm;
    time_t t = timestamp();
    if (!localTm(t, &tm) || !asctime_r(&tm, buf)) buf[0] = '\0';
    return buf;
}

const char* gm_time_stamp() {
    static char buf[80];
    struct tm tm;
    time_t t = timestamp();
    // The 5 bytes include the terminator, which asctime_r then overwrites from offset 4.
    memcpy(buf, "UTC ", 5);
    if (!gmtime_r(&t, &tm) || !asctime_r(&tm, buf + 4)) buf[4] = '\0';
    return buf;
}

long Time_CPU() {
    struct tms t;
    times(&t);
    // At 100 clock ticks per second a tick is 10 ms, so the result is then in milliseconds.
    return static_cast<long>(t.tms_utime + t.tms_stime + t.tms_cutime + t.tms_cstime) * 10;
}
