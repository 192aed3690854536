// Server clock arithmetic, date ordering and the date text forms.

#include "general/vorda_time.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

// Local midnight (or the given time) of a calendar day, as the date layer
// converts it.
time_t localTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Minus one lets mktime decide from the zone's rules whether daylight saving applies. The zero
    // left by the initializer would claim standard time and could put summer dates an hour off.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

date makeDate(time_t when, int flags) {
    date d;
    // The stored time is narrowed to 32 bits, so callers must pass a time that fits, which ends
    // early in 2038. Years beyond that range are passed shifted by 66 together with the matching
    // flag.
    d.when = static_cast<int32_t>(when);
    d.flags = flags;
    return d;
}

std::string text(const date* d) {
    // The result is turned into a std::string before this buffer goes out of scope, so callers may
    // keep it.
    char buf[1000];
    return datetostr(buf, d);
}

std::string localFormat(time_t t, const char* fmt) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[200];
    strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}

// The clock keeps its state in static members shared by the whole process. Clearing them on both
// sides of each test stops one test's offset from leaking into the next, or into tests that read
// the real clock through timestamp().
class ServerClockTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() { ServerTime::offset = ServerTime::lastValue = ServerTime::catchUpStart = 0; }
};

TEST_F(ServerClockTest, FollowsTheSystemClockWithoutOffset) {
    EXPECT_EQ(ServerTime::step(1000000), 1000000);
    EXPECT_EQ(ServerTime::step(1000007), 1000007);
    EXPECT_EQ(ServerTime::offset, 0);
}

// A reading that would fall below the last one raises the offset just enough to repeat the last
// value, and the catch-up is measured from there. In the sixth row the raw sum is base - 3590 +
// 3600 = base + 10; ten seconds have passed since the hold, so 10 / 5 = 2 comes off both the
// result and the offset. The start then moves to the corrected value, base + 8, which is why four
// seconds later nothing more is taken off.
TEST_F(ServerClockTest, HoldsWhenTheSystemClockGoesBackAndCatchesUpByAFifth) {
    const time_t base = 1000000;
    struct Step {
        time_t system;
        time_t expected;
        time_t offsetAfter;
    };
    const Step steps[] = {
        {base, base, 0},
        {base - 3600, base, 3600},          // set back an hour: hold
        {base - 3600, base, 3600},          // still held
        {base - 3598, base + 2, 3600},      // within 4 s of the catch-up start
        {base - 3596, base + 4, 3600},
        {base - 3590, base + 8, 3598},      // 10 s elapsed: 2 s worked off
        {base - 3586, base + 12, 3598},     // within 4 s of the new start
        {base - 3565, base + 28, 3593},     // now base + 33; (33 - 8) / 5 = 5 worked off
    };
    // Each row starts from the state the row before it left behind, so the rows can't be reordered
    // or run singly.
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        EXPECT_EQ(ServerTime::step(steps[i].system), steps[i].expected) << "step " << i;
        EXPECT_EQ(ServerTime::offset, steps[i].offsetAfter) << "step " << i;
    }
}

// Numbers for the long pause: 5990 plus the offset of 10 gives 6000, which is 1000 seconds after
// the hold at 5000. A fifth of that is 200, but only the 10 that remain may be taken off, so the
// result lands on 5990 and not below the system time.
TEST_F(ServerClockTest, CorrectionNeverExceedsTheOffsetAndEndsOnTheSystemTime) {
    ServerTime::step(5000);
    ServerTime::step(4990);  // offset 10
    ASSERT_EQ(ServerTime::offset, 10);
    // A long pause would allow a larger step than the offset.
    EXPECT_EQ(ServerTime::step(4990 + 1000), 5990);
    EXPECT_EQ(ServerTime::offset, 0);
    EXPECT_EQ(ServerTime::step(5991), 5991);
}

TEST_F(ServerClockTest, NeverDecreasesUnderRandomClockJumps) {
    // The fixed seed makes a failing run repeatable with the same standard library.
    std::mt19937 random(42);
    std::uniform_int_distribution<int> jump(-30, 30);
    // Starting the last value at zero lets the first comparison pass for any normal reading.
    time_t system = 2000000, last = 0;
    for (int i = 0; i < 5000; ++i) {
        system += jump(random);
        time_t t = ServerTime::step(system);
        ASSERT_GE(t, last) << "reading " << i;
        ASSERT_GE(t, system) << "the server clock never runs behind the system clock";
        last = t;
    }
    // With the system clock running steadily again the correction is worked off.
    for (int i = 0; i < 1000000 && ServerTime::offset != 0; ++i) {
        // While an offset remains, five system seconds move the server clock by four, because one
        // second is worked off. The 5000 jumps can build up at most 5000 * 30 = 150000 seconds of
        // offset, which takes 750000 rounds, so the limit of 1000000 ends the loop only if the
        // correction stalls.
        system += 1;
        time_t t = ServerTime::step(system);
        ASSERT_GE(t, last);
        last = t;
    }
    EXPECT_EQ(ServerTime::offset, 0);
    EXPECT_EQ(ServerTime::step(system + 1), system + 1);
}

TEST(TimestampTest, RealClockReadingsDoNotDecrease) {
    time_t previous = timestamp();
    // The system clock is read after timestamp() and may have ticked over in between, hence the
    // one second of slack.
    EXPECT_GE(previous, time(nullptr) - 1);
    for (int i = 0; i < 1000; ++i) {
        time_t t = timestamp();
        ASSERT_GE(t, previous);
        previous = t;
    }
    ServerTime::updateSync(1, 2);  // has no effect
    EXPECT_GE(timestamp(), previous);
}

TEST(DateTest, TodaySetsTheServerTimeAsDayOrDayAndTime) {
    date d;
    // Read first, this is a lower bound for the date set next, since the server clock does not go
    // backwards.
    time_t before = timestamp();
    time_t t = date_today(&d, false);
    EXPECT_GE(t, before);
    EXPECT_EQ(d.when, t);
    EXPECT_EQ(d.flags, 0);
    t = date_and_time_today(&d, false);
    EXPECT_EQ(d.when, t);
    EXPECT_EQ(d.flags, DATE_HAS_TIME);
    // Without a date to fill, the second argument shows through as the result: true gives 1 and
    // false gives 0.
    EXPECT_EQ(date_today(nullptr, true), 1);
    EXPECT_EQ(date_and_time_today(nullptr, false), 0);

    date* made = new_date();
    EXPECT_EQ(made->when, 0);
    EXPECT_EQ(made->flags, 0);
    destroyDate(made);
}

TEST(DateTest, TextForms) {
    const time_t march5 = localTime(2014, 3, 5);
    const time_t withTime = localTime(2014, 3, 5, 10, 11, 12);
    const date day = makeDate(march5, 0);
    const date dayAndTime = makeDate(withTime, DATE_HAS_TIME);
    // 1950 and 2080 are stored 66 years nearer.
    const date old = makeDate(localTime(1950 + 66, 3, 5), DATE_YEARS_MINUS66);
    // The flag says how to get back to the true year: 2080 is stored as 2014, and printing adds
    // the 66 again.
    const date future = makeDate(localTime(2080 - 66, 12, 25), DATE_YEARS_PLUS66);
    const date unset = makeDate(0, DATE_UNSET);

    EXPECT_EQ(text(nullptr), "");
    EXPECT_EQ(text(&unset), "(not defined)");
    EXPECT_EQ(text(&day), "05 March 2014");
    EXPECT_EQ(text(&old), "05 March 1950");
    EXPECT_EQ(text(&future), "25 December 2080");
    // %x and %X follow the locale, so the expected text is built with the same format instead of
    // being written out.
    EXPECT_EQ(text(&dayAndTime), localFormat(withTime, "%x %X"));
    // A shifted date with a time of day still prints its true day.
    date oldWithTime = old;
    oldWithTime.flags |= DATE_HAS_TIME;
    EXPECT_EQ(text(&oldWithTime), "05 March 1950");

    std::string s;
    datetostr(s, &dayAndTime);
    EXPECT_EQ(s, localFormat(withTime, "%x %X"));
    datetostr(s, &day);
    EXPECT_EQ(s, "05 March 2014");
    // Unlike datetostr, this form is expected as a literal, month first. It is one of the fixed
    // forms that strtodate reads back with its time.
    datetostr_tokenstream(s, &dayAndTime);
    EXPECT_EQ(s, "03/05/2014 10:11:12");
    datetostr_tokenstream(s, &unset);
    EXPECT_EQ(s, "(not defined)");

    char buf[1000];
    EXPECT_EQ(std::string(timestamp_str(buf, withTime)), localFormat(withTime, "%x %X"));

    init_date();
    EXPECT_STREQ(months[0], "January");
    EXPECT_STREQ(months[11], "December");
}

TEST(DateTest, Ordering) {
    const date unset = makeDate(0, DATE_UNSET);
    const date morning = makeDate(localTime(2014, 3, 5, 9), DATE_HAS_TIME);
    const date evening = makeDate(localTime(2014, 3, 5, 21), DATE_HAS_TIME);
    const date sameDay = makeDate(localTime(2014, 3, 5), 0);
    const date nextDay = makeDate(localTime(2014, 3, 6), 0);
    const date nextYearEarlier = makeDate(localTime(2015, 1, 1), 0);
    // The stored times contradict the true order here: 1950 is held as 2016, later than the 2014
    // dates, and 2080 as 2014, earlier than the 2015 one. A comparison that skipped the flags
    // would get these pairs backwards.
    const date old = makeDate(localTime(1950 + 66, 3, 5), DATE_YEARS_MINUS66);
    const date future = makeDate(localTime(2080 - 66, 3, 5), DATE_YEARS_PLUS66);

    struct Case {
        const date* a;
        const date* b;
        int expected;
    };
    // A null date and an undefined one rank as equal and below the others, even below a year
    // shifted from 1950. Equality does not carry over from pair to pair: morning equals the plain
    // day and the plain day equals evening, yet morning comes before evening. Code that sorts a
    // mix of days and timed dates can't rely on a strict order.
    const Case cases[] = {
        {nullptr, &unset, 0},
        {&unset, &unset, 0},
        {&unset, &old, -1},
        {&morning, &unset, 1},
        {nullptr, &morning, -1},
        {&morning, &evening, -1},
        {&evening, &morning, 1},
        // A calendar day equals a time on that day: only the day counts.
        {&sameDay, &evening, 0},
        {&morning, &sameDay, 0},
        {&sameDay, &nextDay, -1},
        {&nextDay, &nextYearEarlier, -1},
        // The year shift comes first, whatever the stored times say.
        {&old, &morning, -1},
        {&morning, &old, 1},
        {&future, &nextYearEarlier, 1},
        {&nextYearEarlier, &future, -1},
        {&old, &future, -1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(datecmp(cases[i].a, cases[i].b), cases[i].expected) << "case " << i;

    EXPECT_TRUE(sameDay == evening);
    EXPECT_TRUE(morning < evening);
    EXPECT_TRUE(nextDay > evening);
    EXPECT_FALSE(sameDay < evening);
    // datesEqual is stricter than ==, which accepts this same pair because it looks only at the
    // calendar day.
    EXPECT_FALSE(datesEqual(&sameDay, &evening));
    EXPECT_TRUE(datesEqual(&sameDay, &sameDay));
}

TEST(DateTest, TimestampConversions) {
    date d;
    timestamp_to_date(&d, 12345);
    EXPECT_EQ(d.when, 12345);
    EXPECT_EQ(d.flags, DATE_HAS_TIME);
    EXPECT_EQ(date_to_timestamp(&d), 12345);
    // Zero and negative times don't become dates near 1970; they mark the date as undefined.
    for (time_t bad : {time_t(0), time_t(-5)}) {
        timestamp_to_date(&d, bad);
        EXPECT_TRUE(d.flags & DATE_UNSET) << bad;
    }
    // A shifted date has no plain timestamp for its true year, so it gives -1 just as an undefined
    // one does, even though a time is stored in it.
    const std::pair<int, time_t> cases[] = {
        {0, 777}, {DATE_HAS_TIME, 777}, {DATE_UNSET, -1}, {DATE_YEARS_MINUS66, -1}, {DATE_YEARS_PLUS66, -1}};
    for (const auto& c : cases) {
        date e = makeDate(777, c.first);
        EXPECT_EQ(date_to_timestamp(&e), c.second) << c.first;
    }
    EXPECT_EQ(date_to_timestamp(nullptr), -1);

    struct tm valid = {};
    valid.tm_year = 114;
    valid.tm_mon = 2;
    valid.tm_mday = 5;
    EXPECT_EQ(tm_to_time_t(&valid), localTime(2014, 3, 5));
    // mktime alone would quietly turn 30 February 2014 into 2 March. The conversion has to notice
    // such a day and return -1.
    struct tm feb30 = {};
    feb30.tm_year = 114;
    feb30.tm_mon = 1;
    feb30.tm_mday = 30;
    EXPECT_EQ(tm_to_time_t(&feb30), -1);
}

TEST(StrToDateTest, ParsesFreeAndFixedForms) {
    struct tm now;
    time_t t = timestamp();
    localtime_r(&t, &now);
    // "5 mar" carries no year, so its expected date takes the current one from the server clock.
    const int thisYear = now.tm_year + 1900;

    struct Case {
        const char* text;
        time_t when;
        int flags;
    };
    // Two-digit years up to 49 mean 20xx and from 50 on 19xx. True years up to 2036 and from 1970
    // are stored as they are where the rows show it, while 1904 becomes 1904 + 66 = 1970 and 2102
    // becomes 2102 - 66 = 2036, the two ends of the accepted range. Slashed dates are read month
    // first, but 25/12 can only be day first because there is no month 25. A time of day is kept
    // in the slashed forms alone.
    const Case cases[] = {
        {"5 mar 14", localTime(2014, 3, 5), 0},
        {"5 mar 2014 10:00", localTime(2014, 3, 5), 0},  // the rest is ignored
        {"  March 5, 2014", localTime(2014, 3, 5), 0},
        {"5-MARCH-99", localTime(1999, 3, 5), 0},
        {"dec 31 49", localTime(2049 - 66, 12, 31), DATE_YEARS_PLUS66},
        {"1 jan 50", localTime(1950 + 66, 1, 1), DATE_YEARS_MINUS66},
        {"5 mar", localTime(thisYear, 3, 5), 0},
        {"5 mar 1950", localTime(1950 + 66, 3, 5), DATE_YEARS_MINUS66},
        {"5 mar 1904", localTime(1970, 3, 5), DATE_YEARS_MINUS66},
        {"1 jan 2102", localTime(2036, 1, 1), DATE_YEARS_PLUS66},
        {"31 dec 2036", localTime(2036, 12, 31), 0},
        // Fixed forms.
        {"3/5/2014", localTime(2014, 3, 5), 0},
        {"03/05/2014 10:11:12", localTime(2014, 3, 5, 10, 11, 12), DATE_HAS_TIME},
        {"3/5/14 10:11:12", localTime(2014, 3, 5, 10, 11, 12), DATE_HAS_TIME},
        {"25/12/2014", localTime(2014, 12, 25), 0},
        {"25/12/2014 08:09:10", localTime(2014, 12, 25, 8, 9, 10), DATE_HAS_TIME},
    };
    for (const Case& c : cases) {
        date d;
        ASSERT_TRUE(strtodate(&d, c.text)) << c.text;
        EXPECT_EQ(d.when, c.when) << c.text;
        EXPECT_EQ(d.flags, c.flags) << c.text;
    }

    date d;
    ASSERT_TRUE(strtodate(&d, "5 mar 1950"));
    EXPECT_EQ(text(&d), "05 March 1950");

    // The text printed for an undefined date is accepted as input: the call succeeds and the
    // result is again undefined.
    ASSERT_TRUE(strtodate(&d, "(not defined)"));
    EXPECT_TRUE(d.flags & DATE_UNSET);
}

TEST(StrToDateTest, RejectsWhatIsNoDate) {
    const std::string tooLong(1000, '1');
    // Among these are a month name cut to two letters, days that don't exist, the years just
    // outside 1904 to 2102, a second month where the year belongs, and 13/13, which fails in
    // either order.
    const char* cases[] = {
        "garbage", "5 ma 2014",  "0 mar 2014", "31 feb 2014", "5 mar 1903", "5 mar 2103", "5 mar jun",
        "march",   "5 mar\x01", "13/13/2014", "",
    };
    for (const char* c : cases) {
        // The date starts out valid, so a DATE_UNSET flag afterwards must come from the failed
        // call.
        date d = makeDate(localTime(2014, 3, 5), 0);
        EXPECT_FALSE(strtodate(&d, c)) << c;
        EXPECT_TRUE(d.flags & DATE_UNSET) << c;
    }
    // Refused before any parsing: the date is left as it was.
    date d = makeDate(123, DATE_HAS_TIME);
    EXPECT_FALSE(strtodate(&d, tooLong.c_str()));
    EXPECT_FALSE(strtodate(&d, nullptr));
    EXPECT_EQ(d.when, 123);
    EXPECT_EQ(d.flags, DATE_HAS_TIME);
    EXPECT_FALSE(strtodate(nullptr, "5 mar 2014"));
}

TEST(GeneralizedTimeTest, WritesUtcAndReadsItBack) {
    // timegm reads the fields as UTC, so the expected texts hold in whatever zone the test runs.
    // The struct is static because its address is used after the lambda has returned.
    const time_t utc = timegm([] {
        static struct tm tm = {};
        tm.tm_year = 114;
        tm.tm_mon = 2;
        tm.tm_mday = 5;
        tm.tm_hour = 10;
        tm.tm_min = 11;
        return &tm;
    }());
    date d = makeDate(utc, DATE_HAS_TIME);
    std::string s;
    dateToGeneralizedTime(s, &d);
    // The form stops at the minute. The round trip is exact only because the seconds are zero
    // here.
    EXPECT_EQ(s, "201403051011Z");

    date back;
    ASSERT_TRUE(generalizedTimeToDate(&back, s.c_str()));
    EXPECT_EQ(back.when, utc);
    // Reading back does not set DATE_HAS_TIME, although the stored time includes 10:11.
    EXPECT_EQ(back.flags, 0);

    date old = makeDate(utc, DATE_YEARS_MINUS66);
    dateToGeneralizedTime(s, &old);
    // 2014 - 66 = 1948 is written, and reading 1948 adds the 66 again and sets the flag.
    EXPECT_EQ(s, "194803051011Z");
    ASSERT_TRUE(generalizedTimeToDate(&back, s.c_str()));
    EXPECT_EQ(back.when, utc);
    EXPECT_EQ(back.flags, DATE_YEARS_MINUS66);

    const date unset = makeDate(0, DATE_UNSET);
    dateToGeneralizedTime(s, &unset);
    EXPECT_EQ(s, "(not defined)");
    // The string still holds "(not defined)" from the call before, so this also shows that a null
    // date empties it.
    dateToGeneralizedTime(s, nullptr);
    EXPECT_EQ(s, "");

    date untouched;
    // Without minutes and the closing Z the text is refused, and the date keeps its initial zeros.
    EXPECT_FALSE(generalizedTimeToDate(&untouched, "2014030510"));
    EXPECT_EQ(untouched.when, 0);
    EXPECT_EQ(untouched.flags, 0);

    EXPECT_EQ(epochFriendlyUTC(&d), "2014-03-05T10:11:00");
    // A plain day is printed by its local calendar day. East of Greenwich, local midnight of 5
    // March is still 4 March in UTC, so converting it like a timed date would print the wrong day.
    const date localDay = makeDate(localTime(2014, 3, 5), 0);
    EXPECT_EQ(epochFriendlyUTC(&localDay), "2014-03-05");
    const date oldDay = makeDate(localTime(1950 + 66, 3, 5), DATE_YEARS_MINUS66);
    EXPECT_EQ(epochFriendlyUTC(&oldDay), "1950-03-05");
    EXPECT_EQ(epochFriendlyUTC(&unset), "(not defined)");
}

TEST(TimeTextTest, StrftimeGrowsItsBufferAndOtherStamps) {
    struct tm tm = {};
    tm.tm_year = 114;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    const std::string longFormat = "%Y-%m-%d and %Y-%m-%d and %Y-%m-%d";
    EXPECT_EQ(vorda_strftime(longFormat.c_str(), &tm), "2014-03-05 and 2014-03-05 and 2014-03-05");
    // Too few tries to reach the size needed.
    EXPECT_EQ(vorda_strftime(4, longFormat.c_str(), &tm, 2), "");
    // strftime returns 0 both for a buffer that is too small and for an empty result, so an empty
    // format has to end in an empty string and not in endless growth.
    EXPECT_EQ(vorda_strftime("", &tm), "");

    const std::string stamp = Time_Stamp();
    EXPECT_EQ(stamp.size(), 25u) << stamp;  // asctime: "Wed Mar  5 10:11:12 2014\n"
    const std::string gm = gm_time_stamp();
    EXPECT_EQ(gm.compare(0, 4, "UTC "), 0) << gm;
    // The four characters of "UTC " and the 25 of an asctime line, newline included.
    EXPECT_EQ(gm.size(), 29u) << gm;
    EXPECT_GE(Time_CPU(), 0);

    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    EXPECT_EQ(get_local_time_offset(now, false), local.tm_gmtoff);
    // Whole hours only: a zone 19800 seconds ahead, five and a half hours, gives 5.
    EXPECT_EQ(time_zone_bias(), local.tm_gmtoff / 3600);
}

}  // namespace
