/*
 * Checks the growable text buffer BUF: appending, formatting, cutting out pieces and handing the
 * content over as interned strings. What happens when a text does not fit depends on the overflow
 * callback: a buffer from MkBuf has none and cuts the text, one from NewBuf grows, and
 * SetBufOverFlow installs another callback. The tests use both the free functions and the methods
 * of BUF, and each test releases the buffers and strings it was given. The callback used here
 * reports to a log that the fixture sets up for each test.
 */
#include "general/buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "general/strings.h"

namespace {

// Takes the length from the buffer, so zero bytes inside the content are kept.
std::string content(const BUF* buf) {
    return std::string(buf->getContent(), size_t(buf->getByteLen()));
}

// Records every overflow call; grows only when asked to.
struct OverflowLog {
    std::vector<int> needed;
    bool grow = false;
};
// The callback receives only the buffer and a length, so it reaches the log of the running test
// through this pointer. It is set between SetUp and TearDown only, and recordOverflow uses it
// without a check.
OverflowLog* overflowLog = nullptr;

void recordOverflow(BUF* buf, int needed) {
    overflowLog->needed.push_back(needed);
    if (overflowLog->grow)
        vExpandBuffer(buf, needed);
}

class BufferTest : public ::testing::Test {
protected:
    void SetUp() override { overflowLog = &log; }
    void TearDown() override { overflowLog = nullptr; }
    OverflowLog log;
};

// ---------------------------------------------------------------------------
// Appends, truncation and growth

TEST_F(BufferTest, WithoutCallbackALongTextIsCutAndMarked) {
    BUF* buf = MkBuf(10);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf->overflow, nullptr);
    // Seven characters and three dots fill the ten places. The next append finds no room at all
    // and changes nothing.
    BufCat(buf, "01234567890123456789");
    EXPECT_EQ(content(buf), "0123456...");
    EXPECT_EQ(buf->getByteLen(), 10);
    EXPECT_EQ(buf->capacity, 10);
    BufCat(buf, "more");
    EXPECT_EQ(content(buf), "0123456...");
    BufDelete(buf);
}

// The capacity is 6. If more than three places are left, text is kept up to the last three and
// dots fill those: "ab" plus "cdefgh" gives "abc...". With three or fewer places left, only dots
// are added, one for each place, and a full buffer stays unmarked.
TEST_F(BufferTest, TruncationFillsTheBufferExactlyWhateverRoomIsLeft) {
    struct Case {
        const char* before;
        const char* text;
        const char* expected;
    } cases[] = {
        {"", "abcdefgh", "abc..."},   {"ab", "cdefgh", "abc..."}, {"abc", "defgh", "abc..."},
        {"abcd", "efgh", "abcd.."},   {"abcde", "fgh", "abcde."}, {"abcdef", "g", "abcdef"},
        {"abc", "def", "abcdef"},     {"abcdef", "", "abcdef"},
    };
    for (const Case& c : cases) {
        BUF* buf = MkBuf(6);
        BufCat(buf, c.before);
        BufCat(buf, c.text);
        EXPECT_EQ(content(buf), c.expected) << c.before << " + " << c.text;
        EXPECT_LE(buf->getByteLen(), 6);
        // The closing zero is there even when all six places are used, so the capacity does not
        // count it.
        EXPECT_EQ(buf->getContent()[buf->getByteLen()], '\0');
        BufDelete(buf);
    }
}

// Growth makes the capacity half as large again, 20 to 30. If the text is as long as that or
// longer, its length is added on top: 30 characters give 30 + 30 = 60, and 40 give 70, while 29
// still end at 30.
TEST_F(BufferTest, NewBufGrowsByHalfOrStraightToTheText) {
    struct Case {
        size_t length;
        int capacity;
    } cases[] = {{20, 20}, {21, 30}, {25, 30}, {29, 30}, {30, 60}, {40, 70}};
    for (const Case& c : cases) {
        BUF* buf = NewBuf();
        ASSERT_EQ(buf->capacity, 20);
        std::string text(c.length, 'x');
        BufCat(buf, text.c_str());
        EXPECT_EQ(buf->capacity, c.capacity) << c.length;
        EXPECT_EQ(content(buf), text);
        BufDelete(buf);
    }
}

TEST_F(BufferTest, RepeatedShortAppendsGrowByHalfEachTime) {
    BUF* buf = NewBuf();
    std::vector<int> capacities;
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        BufCat(buf, "abc");
        expected += "abc";
        if (capacities.empty() || capacities.back() != buf->capacity)
            capacities.push_back(buf->capacity);
    }
    // Each step is the previous capacity times 3 / 2 in whole numbers, so 45 gives 67 and 67 gives
    // 100. The 120 characters end up in a buffer of 150.
    EXPECT_EQ(capacities, (std::vector<int>{20, 30, 45, 67, 100, 150}));
    EXPECT_EQ(content(buf), expected);
    BufDelete(buf);
}

TEST_F(BufferTest, OverflowCallbackIsCalledOnceWithTheTextLength) {
    BUF* buf = MkBuf(8);
    SetBufOverFlow(buf, recordOverflow);
    BufCat(buf, "12345");
    EXPECT_TRUE(log.needed.empty());
    BufCat(buf, "abcdefghij"); // does not fit; the callback makes no room
    // The callback is told the length of the whole text, 10, and not the 7 places that are
    // lacking. As it makes no room, the three free places are filled with dots.
    EXPECT_EQ(log.needed, (std::vector<int>{10}));
    EXPECT_EQ(content(buf), "12345...");

    // The log is overwritten in place, so the global pointer to it stays valid.
    log = OverflowLog{};
    log.grow = true;
    BufEmpty(buf);
    BufCat(buf, "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(log.needed, (std::vector<int>{26}));
    EXPECT_EQ(content(buf), "abcdefghijklmnopqrstuvwxyz");
    // Half as large again is 12, which is less than the 26 characters, so 26 is added and the
    // capacity becomes 38.
    EXPECT_EQ(buf->capacity, 8 * 3 / 2 + 26);

    SetBufOverFlow(buf, nullptr);
    EXPECT_EQ(buf->overflow, nullptr);
    BufDelete(buf);
}

TEST_F(BufferTest, ExpandIgnoresNothingToDo) {
    BUF* buf = MkBuf(4);
    buf->expand(0);
    buf->expand(-3);
    EXPECT_EQ(buf->capacity, 4);
    vExpandBuffer(nullptr, 5);
    // One character is asked for, but the capacity still grows by half, from 4 to 6.
    vExpandBuffer(buf, 1);
    EXPECT_EQ(buf->capacity, 6);
    BufDelete(buf);
    BufDelete(nullptr);
}

// Binary data is appended whole or not at all: a partial copy or dots would corrupt it.
TEST_F(BufferTest, BinaryAppendsKeepZeroBytesAndNeverTruncate) {
    BUF* buf = MkBuf(4);
    SetBufOverFlow(buf, recordOverflow);
    // The length is passed along because the data holds a zero byte, at which a text function
    // would stop.
    BufCatBinary(buf, "a\0b", 3);
    EXPECT_EQ(content(buf), std::string("a\0b", 3));
    BufCatBinary(buf, "cd", 2); // no room even after the callback: nothing
    EXPECT_EQ(log.needed, (std::vector<int>{2}));
    EXPECT_EQ(buf->getByteLen(), 3);
    BufCatBinary(buf, "x", 0);
    BufCatBinary(buf, nullptr, 2);
    EXPECT_EQ(buf->getByteLen(), 3);
    log.grow = true;
    // Now the callback makes room: the capacity rises from 4 to 6, enough for the five bytes.
    buf->catBinary("cd", 2);
    EXPECT_EQ(content(buf), std::string("a\0bcd", 5));
    BufDelete(buf);
}

TEST_F(BufferTest, NullTextsAndBuffersAreIgnored) {
    BUF* buf = NewBuf();
    BufCat(buf, nullptr);
    BufCat(nullptr, "x");
    BufCatChar(buf, 'q');
    // A zero character adds nothing here; zero bytes have to go through BufCatBinary.
    BufCatChar(buf, '\0');
    EXPECT_EQ(content(buf), "q");
    EXPECT_EQ(BufEmpty(buf), buf->getContent());
    EXPECT_EQ(content(buf), "");
    BufDelete(buf);
}

// ---------------------------------------------------------------------------
// Formatted text

TEST_F(BufferTest, FormattedAppendsUseTheWholeText) {
    BUF* buf = NewBuf();
    BufSprl(buf, "%s=%d;", "count", 12);
    // The width 5 includes the point and the decimal, so the number is padded to "003.2". 3.25
    // lies exactly between two results and is rounded to the even digit.
    BufSpr(buf, "%05.1f|", 3.25);
    std::string big(1000, 'w');
    BufSprl(buf, "[%s]", big.c_str());
    EXPECT_EQ(content(buf), "count=12;003.2|[" + big + "]");
    BufDelete(buf);

    // A buffer without a callback cuts a formatted text just as BufCat does: seven characters and
    // three dots.
    BUF* small = MkBuf(10);
    BufSprl(small, "%s", "a text longer than ten");
    EXPECT_EQ(content(small), "a text ...");
    BufDelete(small);
}

TEST_F(BufferTest, StrSprlAndStringSprl) {
    std::string t(300, 't');
    // The returned string belongs to the caller, who gives it back with Str_Deallocate.
    char* s = StrSprl("%s", t.c_str());
    EXPECT_EQ(std::string(s), t);
    Str_Deallocate(s);
    char* o = StrSprl("%o then %s", 8, "octal"); // conversions the estimate must size
    EXPECT_STREQ(o, "10 then octal");
    Str_Deallocate(o);

    // Both functions append, so what the string already held is kept.
    std::string out = "prefix:";
    StringSprl(out, "%d-%s", -3, "x");
    StringSprlNLS(out, "|%s", t.c_str());
    EXPECT_EQ(out, "prefix:-3-x|" + t);
}

// ---------------------------------------------------------------------------
// Pieces, copies and the rest of the type

BUF* bufWith(const char* text, int capacity = 20) {
    // The buffer has no callback, so a text longer than the capacity would be cut. The caller has
    // to delete it.
    BUF* buf = MkBuf(capacity);
    BufCat(buf, text);
    return buf;
}

// Both positions count from 0 and are inclusive. Each one matters only if its flag, BUF_FROM or
// BUF_TO, is set.
struct PieceCase {
    int from, to, flags;
    const char* expected;
};

// An end beyond the text is pulled back to the last character, but a negative start, or one past
// the text, gives nothing. Without BUF_TO the piece runs to the end, without BUF_FROM it starts at
// 0, and with flags of 0 the whole text is taken.
const PieceCase pieceCases[] = {
    {1, 3, BUF_FROM | BUF_TO, "ell"}, {1, 5, BUF_FROM | BUF_TO, "ello"},
    {1, 99, BUF_FROM | BUF_TO, "ello"}, {0, 0, BUF_WHOLE, "hello"},
    {3, 1, BUF_WHOLE, "hello"},       {0, 0, 0, "hello"},
    {2, 0, BUF_FROM, "llo"},          {0, 1, BUF_TO, "he"},
    {5, 9, BUF_FROM | BUF_TO, ""},    {-1, 2, BUF_FROM | BUF_TO, ""},
    {3, 1, BUF_FROM | BUF_TO, ""},    {9, 0, BUF_FROM, ""},
};

TEST_F(BufferTest, BufGetStringGivesInternedPieces) {
    BUF* buf = bufWith("hello");
    for (const PieceCase& c : pieceCases) {
        char* s = BufGetString(buf, c.from, c.to, c.flags);
        EXPECT_STREQ(s, c.expected) << c.from << ".." << c.to << " flags " << c.flags;
        if (!*c.expected) {
            // An empty piece is the shared Str_NullStr, so it can be recognised by comparing
            // pointers.
            EXPECT_EQ(s, Str_NullStr);
        } else {
            EXPECT_GE(Str_RefCount(s), 1);
        }
        // Gives back the reference obtained from BufGetString. The loop passes Str_NullStr here as
        // well.
        Str_Delete_Ex(nullptr, s);
    }
    EXPECT_EQ(BufGetString(nullptr, 0, 0, BUF_WHOLE), Str_NullStr);
    BufDelete(buf);
}

TEST_F(BufferTest, CopyBufToBufTakesTheSamePieces) {
    BUF* src = bufWith("hello");
    for (const PieceCase& c : pieceCases) {
        // The destination starts with other content to show that a copy replaces it, even when the
        // piece is empty.
        BUF* dst = bufWith("old content");
        CopyBufToBuf(dst, src, c.from, c.to, c.flags);
        EXPECT_EQ(content(dst), c.expected) << c.from << ".." << c.to << " flags " << c.flags;
        BufDelete(dst);
    }
    // Into itself.
    src->copyBufToBuf(src, 1, 3, BUF_FROM | BUF_TO);
    // Source and destination were the same buffer, so the piece must be taken before the old
    // content is dropped.
    EXPECT_EQ(content(src), "ell");
    // Without room the destination ends up empty.
    BUF* tiny = bufWith("xy", 2);
    // Eleven characters don't fit into two places. The old "xy" is lost all the same, and no dots
    // are written.
    BUF* from = bufWith("longer text");
    CopyBufToBuf(tiny, from, 0, 0, BUF_WHOLE);
    EXPECT_EQ(content(tiny), "");
    for (BUF* b : {src, tiny, from})
        BufDelete(b);
}

TEST_F(BufferTest, CatRangeAppendsAnInclusivePiece) {
    struct Case {
        int from, to;
        const char* expected;
    } cases[] = {
        {1, 3, ">ell"}, {1, 99, ">ello"}, {4, 4, ">o"}, {5, 6, ">"}, {-1, 2, ">"}, {3, 2, ">"},
    };
    // Unlike a copy, an append keeps what is there, so the ">" must survive in every case, also
    // when the range selects nothing.
    BUF* src = bufWith("hello");
    for (const Case& c : cases) {
        BUF* buf = NewBuf();
        BufCat(buf, ">");
        BufCatRange(buf, src, c.from, c.to);
        EXPECT_EQ(content(buf), c.expected) << c.from << ".." << c.to;
        BufDelete(buf);
    }
    // Appending a piece of itself, with growth on the way.
    BUF* self = NewBuf();
    // The 19 characters fit into 20 places but the doubled text does not, so the storage may move
    // while it is also the source. The end of 99 must be limited by the old length, not by the
    // length that grows during the append.
    BufCat(self, "0123456789abcdefghi");
    self->catRange(self, 0, 99);
    EXPECT_EQ(content(self), "0123456789abcdefghi0123456789abcdefghi");
    // No room and no callback: nothing.
    BUF* full = bufWith("abc", 4);
    // One free place is not enough for five characters. The piece is dropped as a whole, without
    // dots.
    BufCatRange(full, src, 0, 4);
    EXPECT_EQ(content(full), "abc");
    for (BUF* b : {src, self, full})
        BufDelete(b);
}

TEST_F(BufferTest, SmallOperations) {
    BUF* buf = bufWith("Hello \xC9t\xE9");
    EXPECT_EQ(BufGetChar(buf, 0), unsigned('H'));
    // High bytes come back as positive values, so 0xC9 is 201 even where plain char is signed.
    EXPECT_EQ(BufGetChar(buf, 6), 0xC9u);
    EXPECT_EQ(BufGetChar(buf, 9), 0u);
    EXPECT_EQ(BufGetChar(buf, -1), 0u);
    EXPECT_EQ(BufGetChar(nullptr, 0), 0u);
    // Only ASCII letters change case; the accented bytes stay as they are.
    BufUpperCase(buf);
    EXPECT_EQ(content(buf), "HELLO \xC9T\xE9");
    BufLowerCase(buf);
    EXPECT_EQ(content(buf), "hello \xC9t\xE9");
    // An unknown mode leaves the text alone.
    buf->changeCase(7);
    EXPECT_EQ(content(buf), "hello \xC9t\xE9");

    // Removes the last four of the nine bytes. A count larger than the text, 6 of 5, removes
    // nothing instead of emptying the buffer, and so does a negative one.
    BufDel(buf, 4);
    EXPECT_EQ(content(buf), "hello");
    BufDel(buf, 6);
    BufDel(buf, -1);
    EXPECT_EQ(content(buf), "hello");

    // The joined text is a new string with its own reference, and the buffer keeps its content.
    char* joined = BufConcatStr(buf, " world");
    EXPECT_STREQ(joined, "hello world");
    EXPECT_EQ(content(buf), "hello");
    Str_Delete_Ex(nullptr, joined);

    // This points into the buffer itself, so it must not be released like a string and must not be
    // used after the buffer is deleted. An empty or null buffer gives Str_NullStr instead.
    EXPECT_EQ(BufGetTempString(buf), buf->getContent());
    BufEmpty(buf);
    EXPECT_EQ(BufGetTempString(buf), Str_NullStr);
    EXPECT_EQ(BufGetTempString(nullptr), Str_NullStr);
    EXPECT_EQ(BufConcatStr(buf, ""), Str_NullStr);
    EXPECT_EQ(BufConcatStr(buf, nullptr), Str_NullStr);

    EXPECT_STREQ(buf->getUnicodeContent(), "");
    BufCat(buf, "wide");
    EXPECT_EQ(buf->getUnicodeLength(), 4);
    // Neither call may alter the byte content.
    buf->ensureWideBufferClean();
    buf->makeWideBufferDirty();
    EXPECT_EQ(content(buf), "wide");
    BufDelete(buf);
}

TEST_F(BufferTest, SaveDeleteInternsTheContent) {
    BUF* buf = NewBuf();
    BufCat(buf, "saved content");
    // This also deletes the buffer, so no BufDelete follows.
    char* saved = BufSaveDelete(buf);
    EXPECT_STREQ(saved, "saved content");
    // Saving an equal text again gives the same pointer and raises its count to 2, hence the two
    // deletes below.
    EXPECT_EQ(Str_Save_Ex(nullptr, "saved content"), saved);
    EXPECT_EQ(Str_RefCount(saved), 2);
    Str_Delete_Ex(nullptr, saved);
    Str_Delete_Ex(nullptr, saved);
    EXPECT_EQ(BufSaveDelete(NewBuf()), Str_NullStr);
    EXPECT_EQ(BufSaveDelete(nullptr), Str_NullStr);
}

TEST_F(BufferTest, ScopedBufferOwnsAGrowingBuf) {
    BUFFER holder;
    ASSERT_NE(holder.getBuf(), nullptr);
    EXPECT_STREQ(holder.c_str(), "");
    // A hundred characters arrive uncut, so the buffer inside grows on demand, unlike one from
    // MkBuf.
    std::string text(100, 'h');
    BufCat(holder.getBuf(), text.c_str());
    EXPECT_EQ(std::string(holder.c_str()), text);
}

// Searching goes on behind the inserted text. With '.' replaced by "..", a search that started at
// the insertion would find its own dots again and never end.
TEST(ReplaceChars, ReplacesEveryOccurrenceAndSearchesOnAfterTheInsertion) {
    struct Case {
        const char* in;
        char c;
        const char* with;
        const char* out;
    } cases[] = {
        {"a.b.c", '.', "::", "a::b::c"}, {"a.b", '.', "..", "a..b"},
        {"..", '.', "", ""},             {"none", '.', "x", "none"},
        {"", '.', "x", ""},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        replaceChars(s, c.c, c.with);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

} // namespace
