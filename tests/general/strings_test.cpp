/*
 * Checks the string library: the table of shared, counted texts, plain allocation, text
 * operations, the size estimate for printf formats and some small text classes. Functions that
 * intern a text return a pointer that holds one reference, so the tests release each such result,
 * once per reference taken. Pointer equality is used on purpose to show that two results are the
 * same shared copy. The shared empty string stands outside the counting. The table is global to
 * the process, so tests compare its size before and after, and those that delete it run in a child
 * process.
 */
#include "general/strings.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "general/hash.h"

namespace {

// Counts the entries by applying a function that increments n to each of them. A table not yet
// created counts as empty.
int tableEntries() {
    if (!StrTab)
        return 0;
    int n = 0;
    Hash_Apply(StrTab, [](long, long, void* arg) { ++*static_cast<int*>(arg); }, &n);
    return n;
}

// ---------------------------------------------------------------------------
// Interning and reference counts

TEST(Interning, NullAndEmptyGiveTheSharedEmptyStringWhichIsNeverCounted) {
    EXPECT_EQ(Str_Save_Ex(nullptr, nullptr), Str_NullStr);
    EXPECT_EQ(Str_Save_Ex(nullptr, ""), Str_NullStr);
    EXPECT_EQ(Str_Store_Ex(nullptr, nullptr), Str_NullStr);
    EXPECT_EQ(Str_Store_Ex(nullptr, Str_NullStr), Str_NullStr);
    // Store takes over the heap text it is given, so the empty copy is not freed here even though
    // another pointer comes back.
    EXPECT_EQ(Str_Store_Ex(nullptr, strdup("")), Str_NullStr);
    Str_Delete_Ex(nullptr, Str_NullStr);
    Str_Delete_Ex(nullptr, nullptr);
    // Releasing the empty string has no effect, so its count stays 0 however often it is handed
    // out.
    EXPECT_EQ(Str_RefCount(Str_NullStr), 0);
    EXPECT_EQ(Str_NullStr[0], '\0');
}

TEST(Interning, EqualTextsShareOneCountedCopyUntilTheLastRelease) {
    // Two separate arrays guarantee different addresses, so equal results can only come from the
    // table.
    char first[] = "interning-abc";
    char second[] = "interning-abc";
    char* a = Str_Save_Ex(nullptr, first);
    char* b = Str_Save_Ex(nullptr, second);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, first);
    EXPECT_STREQ(a, "interning-abc");
    EXPECT_EQ(Str_RefCount(a), 2);
    // The size is compared relative to this point because other tests may have left entries
    // behind.
    const int entries = tableEntries();

    Str_Delete_Ex(nullptr, a);
    EXPECT_EQ(Str_RefCount(a), 1);
    EXPECT_EQ(tableEntries(), entries);
    Str_Destroy(b);
    EXPECT_EQ(tableEntries(), entries - 1);
    long count = -1;
    // The lookup uses the caller's own array, since the shared copy must not be read after its
    // last release.
    EXPECT_EQ(Hash_Find(StrTab, reinterpret_cast<long>(first), &count), 0);
}

TEST(Interning, ReleasingAnEqualTextHeldElsewhereChangesNothing) {
    char* shared = Str_Save_Ex(nullptr, "held-elsewhere");
    const int entries = tableEntries();
    char mine[] = "held-elsewhere";
    // A release counts only for the shared pointer itself. This array has the same letters at
    // another address, so the reference held by the first pointer must survive.
    Str_Delete_Ex(nullptr, mine);
    Str_Delete_Ex(nullptr, "never-interned-text");
    EXPECT_EQ(Str_RefCount(shared), 1);
    EXPECT_EQ(Str_RefCount(mine), 0);
    EXPECT_EQ(tableEntries(), entries);
    Str_Delete_Ex(nullptr, shared);
}

TEST(Interning, StoreAdoptsANewHeapTextAndFreesADuplicate) {
    char* heap = strdup("stored-text");
    char* shared = Str_Store_Ex(nullptr, heap);
    // The heap block itself becomes the shared copy, so from here on it is freed by the last
    // release and not by the caller.
    EXPECT_EQ(shared, heap);
    EXPECT_EQ(Str_RefCount(shared), 1);

    // The duplicate is freed (a leak or double free shows under the
    // sanitizers); the count goes up on the existing copy.
    EXPECT_EQ(Str_Store_Ex(nullptr, strdup("stored-text")), shared);
    EXPECT_EQ(Str_RefCount(shared), 2);
    // Storing the shared copy itself is one more reference, not a free.
    EXPECT_EQ(Str_Store_Ex(nullptr, shared), shared);
    EXPECT_EQ(Str_RefCount(shared), 3);
    EXPECT_EQ(Str_Save_Ex(nullptr, "stored-text"), shared);
    // Four references are open: the first store, the duplicate, the store of the shared copy and
    // the save.
    for (int i = 0; i < 4; ++i)
        Str_Delete_Ex(nullptr, shared);
}

TEST(Interning, ReleaseBeforeAnyTableExistsIsHarmless) {
    // The table is deleted in a child process, which leaves the one used by the other tests
    // intact. Exit code 0 also requires that the releases did not create a new table.
    EXPECT_EXIT(
        {
            StrTab_Delete();
            Str_Delete_Ex(nullptr, "catalogue text");
            Str_Destroy("another");
            exit(StrTab == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Interning, TableCanBeDeletedAndRecreated) {
    // After the deletion the first pointer is stale, so it is only tested for null and never read.
    // A count of 1 on the new text shows that the old count was not carried over.
    EXPECT_EXIT(
        {
            char* s = Str_Save_Ex(nullptr, "to be dropped");
            StrTab_Delete();
            strTabInit();
            char* t = Str_Save_Ex(nullptr, "to be dropped");
            exit(StrTab && Str_RefCount(t) == 1 && s ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Interning, ConcatenationReturnsTheOtherTextWhenOneIsNull) {
    char* b = Str_Save_Ex(nullptr, "cat-b");
    EXPECT_EQ(Str_Cat_Ex(nullptr, nullptr, b), b);
    EXPECT_EQ(Str_Cat_Ex(nullptr, b, nullptr), b);
    EXPECT_EQ(Str_RefCount(b), 1); // no new reference
    char* ab = Str_Cat_Ex(nullptr, "cat-a+", b);
    EXPECT_STREQ(ab, "cat-a+cat-b");
    // Saving the same text finds the concatenated copy and adds the second reference, which is why
    // ab appears twice in the release loop.
    EXPECT_EQ(Str_Save_Ex(nullptr, "cat-a+cat-b"), ab);
    EXPECT_EQ(Str_RefCount(ab), 2);
    EXPECT_EQ(Str_Cat_Ex(nullptr, "", ""), Str_NullStr);

    // Together the texts have 700 characters, to cover results much longer than the short ones
    // above.
    std::string longA(400, 'x'), longB(300, 'y');
    char* big = Str_Cat_Ex(nullptr, longA.c_str(), longB.c_str());
    EXPECT_EQ(std::string(big), longA + longB);
    for (char* s : {b, ab, ab, big})
        Str_Delete_Ex(nullptr, s);
}

TEST(Interning, SubstringTakesAnInclusiveRangeAndStopsAtTheEnd) {
    // Both ends are included, so 1 to 3 of "hello" gives "ell". A start below 0 counts as 0, an
    // end past the text stops at its last character, and a start at or past the length gives the
    // empty string.
    struct Case {
        const char* text;
        int from, to;
        const char* expected;
    } cases[] = {
        {"hello", 1, 3, "ell"}, {"hello", 3, 1, ""},  {"hello", 1, 99, "ello"},
        {"hello", 0, 0, "h"},   {"hello", 5, 9, ""},  {"hello", 7, 9, ""},
        {"hello", -2, 1, "he"}, {nullptr, 0, 3, ""}, {"", 0, 3, ""},
    };
    for (const Case& c : cases) {
        char* s = Str_SubStr_Ex(nullptr, c.text, c.from, c.to);
        EXPECT_STREQ(s, c.expected) << c.from << ".." << c.to;
        // An empty result must be the shared empty string itself, not another empty text.
        if (!*c.expected) {
            EXPECT_EQ(s, Str_NullStr);
        }
        Str_Delete_Ex(nullptr, s);
    }
}

TEST(Interning, FormattedTextsAreInterned) {
    char* s = Str_Spr("%s-%d", "file", 7);
    EXPECT_STREQ(s, "file-7");
    // Three different entry points produce "file-7", so all return one pointer and the count
    // reaches 3.
    EXPECT_EQ(Str_SprNLS("file-%d", 7), s);
    EXPECT_EQ(Str_Spr_Ctx(nullptr, "%s", "file-7"), s);
    EXPECT_EQ(Str_RefCount(s), 3);
    std::string big(3000, 'q');
    char* t = Str_Spr("<%s>", big.c_str());
    EXPECT_EQ(std::string(t), "<" + big + ">");
    char* n = itos(-2147483647 - 1);
    // INT_MIN is written as a subtraction because 2147483648 does not fit an int.
    EXPECT_STREQ(n, "-2147483648");
    for (char* x : {s, s, s, t, n})
        Str_Delete_Ex(nullptr, x);
}

TEST(Interning, JustificationNames) {
    const char* names[] = {"Left", "Center", "Right", "Left and Right"};
    for (int j = 0; j < 4; ++j) {
        char* s = str_justify(j);
        EXPECT_STREQ(s, names[j]);
        Str_Delete_Ex(nullptr, s);
    }
}

TEST(InterningDeathTest, JustificationOutsideTheTableIsAnInternalError) {
    // An index outside 0 to 3 ends the process with status 3, so each call runs in a child and the
    // message is matched on its standard error.
    EXPECT_EXIT(str_justify(4), ::testing::ExitedWithCode(3), "internal error");
    EXPECT_EXIT(str_justify(-1), ::testing::ExitedWithCode(3), "internal error");
    char out[16];
    EXPECT_EXIT(strjust(out, "x", 4, 9), ::testing::ExitedWithCode(3), "internal error");
}

TEST(PlainAllocation, NegativeLengthsAndTheSharedEmptyString) {
    EXPECT_EQ(Str_AllocateLen(-1), nullptr);
    // The length leaves out the terminator: strcpy writes four bytes into space requested for 3.
    char* s = Str_AllocateLen(3);
    ASSERT_NE(s, nullptr);
    strcpy(s, "abc");
    Str_Deallocate(s);
    EXPECT_EQ(Str_Allocate(nullptr), Str_NullStr);
    EXPECT_EQ(Str_Allocate(""), Str_NullStr);
    char* c = Str_Allocate("copy");
    EXPECT_STREQ(c, "copy");
    Str_DeallocateLen(c, 4);
    // Allocation hands out the shared empty string for null or empty input, so the matching
    // release functions have to accept it without freeing it.
    Str_Deallocate(Str_NullStr);
    Str_Deallocate_Check(nullptr);
    Str_TabDeallocate(Str_NullStr);
    wchar_t* w = Str_WcharAllocateLen(2);
    ASSERT_NE(w, nullptr);
    w[0] = L'a';
    w[1] = L'\0';
    EXPECT_EQ(pvk_strcmp(w, L"a"), 0);
    Str_WcharDeallocate(w);
    EXPECT_EQ(Str_WcharAllocateLen(-1), nullptr);
}

// ---------------------------------------------------------------------------
// pvk_strncpy

TEST(PvkStrncpy, CutsAnIncompleteUtf8SequenceAtTheEndOfAFullBuffer) {
    // The size includes the terminator. For "a" and a 3-byte character, size 4 leaves room for 3
    // bytes, the character would lose its last byte, and so its first two are dropped as well and
    // "a" remains.
    struct Case {
        const char* src;
        size_t size;
        const char* expected;
    } cases[] = {
        {"abc\xC3\xA9", 5, "abc"},          // second byte of a 2-byte char outside
        {"abc\xC3\xA9", 6, "abc\xC3\xA9"},  // complete
        {"a\xE2\x82\xAC", 3, "a"},          // 3-byte char cut after 1
        {"a\xE2\x82\xAC", 4, "a"},          // 3-byte char cut after 2
        {"a\xE2\x82\xAC", 5, "a\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80z", 4, ""},       // 4-byte char cut at the start
        {"\x80\x80\x80", 3, "\x80\x80"},    // continuation bytes only: nothing cut
        {"abcdef", 4, "abc"},
        {"ab", 10, "ab"},
        {"ab", 1, ""},
    };
    for (const Case& c : cases) {
        char out[16];
        // The filler has no zero byte, so a missing terminator would show in the comparison.
        memset(out, 'Z', sizeof out);
        pvk_strncpy(out, c.src, c.size);
        EXPECT_STREQ(out, c.expected) << "size " << c.size;
    }
    char untouched[2] = {'Q', '\0'};
    // With size 0 there is no room even for a terminator, so nothing may be written.
    pvk_strncpy(untouched, "abc", 0);
    EXPECT_EQ(untouched[0], 'Q');
}

// ---------------------------------------------------------------------------
// Text operations

TEST(TextOperations, IsvoidAcceptsOnlyBlanksOfTheSpaceClass) {
    EXPECT_TRUE(isvoid(static_cast<const char*>(nullptr)));
    EXPECT_TRUE(isvoid(""));
    EXPECT_TRUE(isvoid(" \t\n\v\f\r"));
    EXPECT_FALSE(isvoid(" a "));
    EXPECT_FALSE(isvoid(" \xA0")); // no-break space is printable, not blank
    EXPECT_TRUE(isvoid(std::string("  \t")));
    EXPECT_TRUE(isvoid(std::string()));
    // The std::string form has to use the stored length. Read as a C string this text would end at
    // once and count as blank.
    EXPECT_FALSE(isvoid(std::string("\0x", 2)));
    EXPECT_TRUE(Str_Null(nullptr));
    EXPECT_TRUE(Str_Null(""));
    EXPECT_FALSE(Str_Null(" "));
}

TEST(TextOperations, CaseChangesOnlyAsciiLettersInPlace) {
    // The text is changed in place, so it must be a writable array. The byte 0xE9 is no ASCII
    // letter and has to pass through both changes.
    char text[] = "abc\xE9XYZ-1";
    EXPECT_EQ(Str_UpperCase(text), text);
    EXPECT_STREQ(text, "ABC\xE9XYZ-1");
    EXPECT_EQ(Str_LowerCase(text), text);
    EXPECT_STREQ(text, "abc\xE9xyz-1");
    EXPECT_EQ(Str_UpperCase(Str_NullStr), Str_NullStr);
    EXPECT_EQ(Str_LowerCase(nullptr), nullptr);
    EXPECT_EQ(makeLower("MiXeD \xC9"), "mixed \xC9");
}

TEST(TextOperations, CaseInsensitiveComparisonGivesMinusOneZeroOrOne) {
    const char* same = "same";
    struct Case {
        const char* a;
        const char* b;
        int ci, strict;
    } cases[] = {
        {"abc", "ABD", -1, 1}, {"ab", "AB", 0, 1},  {"ABD", "abc", 1, -1},
        {"ab", "abc", -1, -1}, {"abc", "ab", 1, 1}, {"a", "z", -1, -1},
        {nullptr, "a", -1, -1}, {"a", nullptr, 1, 1}, {nullptr, nullptr, 0, 0},
        {same, same, 0, 0},    {"", "", 0, 0},     {"\xE9", "\xC9", 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cistrcmp(c.a, c.b), c.ci) << (c.a ? c.a : "NULL") << " / " << (c.b ? c.b : "NULL");
        EXPECT_EQ(stringCompare(c.a, c.b, false), c.ci);
        EXPECT_EQ(stringCompare(c.a, c.b, true), c.strict);
    }
    EXPECT_TRUE(caseInsensitiveMatch("Label", "LABEL"));
    EXPECT_FALSE(caseInsensitiveMatch("Label", "LABELS"));
    // The texts differ only after an embedded zero byte, so the comparison must cover the full
    // length.
    EXPECT_FALSE(caseInsensitiveMatch(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(TextOperations, PrefixMatchIgnoresCaseAndHonoursExact) {
    // The typed text may be a beginning of the name, not the other way round; with exact set the
    // lengths must agree too. An empty text is thus a prefix but no exact match, and null matches
    // nothing here. Bytes outside ASCII must be identical.
    struct Case {
        const char* typed;
        const char* name;
        int exact;
        bool expected;
    } cases[] = {
        {"VER", "version", 0, true},     {"VER", "version", 1, false},
        {"VERSION", "version", 1, true}, {"version", "VER", 0, false},
        {"", "x", 0, true},              {"", "x", 1, false},
        {nullptr, "x", 0, false},        {"x", nullptr, 0, false},
        {"caf\xE9", "CAF\xE9S", 0, true}, {"caf\xE9", "CAF\xE9S", 1, false},
        {"\xE9t", "\xE9T", 1, true},      {"\xE9", "\xC9", 0, false},
        {"verx", "version", 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cistrmatch(c.typed, c.name, c.exact), c.expected)
            << (c.typed ? c.typed : "NULL") << " / " << (c.name ? c.name : "NULL") << " exact " << c.exact;
    const char* p = "same";
    EXPECT_TRUE(cistrmatch(p, p, 1));
}

TEST(TextOperations, EscapingAndUnescapingRoundTrip) {
    // Each character of the set, which includes the backslash itself, gets a backslash in front.
    // Without escaping the backslash too, the way back would be ambiguous.
    char* escaped = Str_Escaped("a:b\\c", "\\:");
    EXPECT_STREQ(escaped, "a\\:b\\\\c");
    char* back = Str_Unescaped(escaped, '\\');
    EXPECT_STREQ(back, "a:b\\c");
    // A lone escape character at the end has nothing to protect and is dropped.
    char* trailing = Str_Unescaped("ab\\", '\\');
    EXPECT_STREQ(trailing, "ab");
    char* unchanged = Str_Escaped("a:b", "");
    EXPECT_STREQ(unchanged, "a:b");
    EXPECT_EQ(Str_Escaped(nullptr, ":"), Str_NullStr);
    EXPECT_EQ(Str_Unescaped("", '\\'), Str_NullStr);
    for (char* s : {escaped, back, trailing, unchanged})
        Str_Delete_Ex(nullptr, s);
}

TEST(TextOperations, SurroundingQuotesAreRemovedOnlyAroundText) {
    // Quotes go only when they stand at both ends with something between them, so a bare pair
    // stays as it is.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"\"\"", "\"\""}, {"\"a\"", "a"}, {"\"a b\"", "a b"},
        {"abc", "abc"},   {"\"abc", "\"abc"}, {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(withoutSurroundingQuotes(c.in), c.out) << c.in;
}

std::vector<std::string> splitWords(const char* line, std::string* first = nullptr) {
    // The word list ends with a null pointer, so 16 slots take at most 15 words. Each word and the
    // head hold a reference of their own, released here after copying.
    char* words[16];
    char* head = nullptr;
    strFileArgs(line, &head, words);
    std::vector<std::string> out;
    for (int i = 0; words[i]; ++i) {
        out.emplace_back(words[i]);
        Str_Delete_Ex(nullptr, words[i]);
    }
    if (head) {
        if (first)
            *first = head;
        Str_Delete_Ex(nullptr, head);
    }
    return out;
}

TEST(TextOperations, CommandLineSplitting) {
    using V = std::vector<std::string>;
    std::string first;
    EXPECT_EQ(splitWords("a \"b c\" d", &first), (V{"a", "b c", "d"}));
    EXPECT_EQ(first, "a");
    // Trailing blanks produce one empty word at the end, however many there are.
    EXPECT_EQ(splitWords("a b  "), (V{"a", "b", ""}));
    EXPECT_EQ(splitWords("\t prog\targ"), (V{"prog", "arg"}));
    EXPECT_EQ(splitWords("\"x y\" z", &first), (V{"x y", "z"}));
    EXPECT_EQ(first, "\"x y\""); // before quote removal
    // Quotes inside a word keep its blanks together but stay in the text. A quoted pair alone
    // gives an empty word, and a single quote is kept.
    EXPECT_EQ(splitWords("a\"b c\"d \"\" \""), (V{"a\"b c\"d", "", "\""}));

    // The slots start out non-null, so the null written for missing or empty input is visible. The
    // head must not be touched in that case.
    char* words[2] = {Str_NullStr, Str_NullStr};
    char* untouched = Str_NullStr;
    strFileArgs(nullptr, &untouched, words);
    EXPECT_EQ(words[0], nullptr);
    words[0] = Str_NullStr;
    strFileArgs("", &untouched, words);
    EXPECT_EQ(words[0], nullptr);
    EXPECT_EQ(untouched, Str_NullStr);
}

TEST(TextOperations, CommandLineSplittingReleasesWhatItDoesNotHandOut) {
    const int before = tableEntries();
    // The quoted head and the unquoted word are different texts, so a lost reference to either
    // would leave an extra entry.
    splitWords("\"quoted-only-word\" other-word");
    EXPECT_EQ(tableEntries(), before);
}

TEST(TextOperations, Justification) {
    // Code 1 centres and puts the odd blank on the left: "ab" in 5 has 3 spare blanks, 2 before
    // and 1 after. Code 3 behaves like right alignment here. A text wider than the field keeps one
    // character less than the width, so 8 letters in 4 give "abc".
    struct Case {
        const char* text;
        int width, j;
        const char* expected;
    } cases[] = {
        {"ab", 6, 0, "ab    "}, {"ab", 6, 1, "  ab  "}, {"ab", 5, 1, "  ab "},
        {"ab", 5, 2, "   ab"},  {"ab", 5, 3, "   ab"},  {"ab", 2, 2, "ab"},
        {"abcdefgh", 4, 0, "abc"}, {"abcdefgh", 4, 2, "abc"}, {nullptr, 3, 0, "   "},
        {"ab", 0, 0, ""},
    };
    for (const Case& c : cases) {
        char out[16];
        strjust(out, c.text, c.width, c.j);
        EXPECT_STREQ(out, c.expected) << c.width << "/" << c.j;
    }
}

TEST(TextOperations, PathStripped) {
    EXPECT_STREQ(path_stripped("/a/b/c.txt", 0), "c.txt");
    EXPECT_STREQ(path_stripped("plain", 0), "plain");
    EXPECT_STREQ(path_stripped("a/b/", 0), "");
    EXPECT_STREQ(path_stripped("a/b\\/c", 0), "c");
    // With the flag set, a slash after a backslash is not a separator, so the name begins after
    // the earlier slash.
    EXPECT_STREQ(path_stripped("a/b\\/c", 1), "b\\/c");
    EXPECT_STREQ(path_stripped("a/b\\", 1), "b\\");
    EXPECT_EQ(path_stripped(nullptr, 0), Str_NullStr);
}

TEST(TextOperations, GeneratedIdentifiers) {
    char* id = generateICUStringID("Open (file) 'x'/\"y\". v1.2");
    // Blanks, quotes, brackets and slashes each become one underscore and dots vanish, so "v1.2"
    // ends as "v12" and neighbouring signs give several underscores.
    EXPECT_STREQ(id, "String_Auto_Open__file___x___y__v12");
    char* bare = generateICUStringID(nullptr);
    EXPECT_STREQ(bare, "String_Auto_");
    Str_Delete_Ex(nullptr, id);
    Str_Delete_Ex(nullptr, bare);
}

TEST(TextOperations, FullErrorMessages) {
    const char* err = "No such file or directory";
    const char* m = sys_full_error_mess(err, "/data/x");
    EXPECT_STREQ(m, "No such file or directory\n/data/x");
    EXPECT_EQ(Str_RefCount(m), 1);
    // Without a name the message itself comes back, uncounted, so it is left out of the releases
    // below.
    EXPECT_EQ(sys_full_error_mess(err, nullptr), err);
    const char* n = sys_full_error_mess(nullptr, "/only/name");
    EXPECT_STREQ(n, "/only/name");
    EXPECT_EQ(Str_RefCount(n), 1);

    const char* c = sys_full_error_mess("Cannot copy", "/a", "/b\n");
    // The newline at the end of the second name is removed.
    EXPECT_STREQ(c, "Cannot copy /a to /b");
    const char* e = sys_full_error_mess(nullptr, "/a", "/b");
    EXPECT_STREQ(e, " /a to /b");
    for (const char* s : {m, n, c, e})
        Str_Delete_Ex(nullptr, s);
}

// ---------------------------------------------------------------------------
// Printf size estimate

TEST(PrintSizeEstimate, ValuesOfTheRules) {
    // The volatile pointer keeps the compiler from knowing at compile time that a null goes to %s.
    const char* volatile nullText = nullptr;
    EXPECT_EQ(print_buf_size("%5.2f", 3.0), 12);
    // "(null)" has 6 characters and the terminator makes 7. The estimates count the terminator
    // throughout.
    EXPECT_EQ(print_buf_size("%s", nullText), 7);
    EXPECT_EQ(print_buf_size("abc"), 4);
    const char* empty = "";
    EXPECT_EQ(print_buf_size(empty), 1);
    EXPECT_EQ(print_buf_size("%d", 1), 24);
    EXPECT_EQ(print_buf_size("%+d", 1), 25);
    EXPECT_EQ(print_buf_size("%#x", 1), 26);
    EXPECT_EQ(print_buf_size("%%"), 2);
    EXPECT_EQ(print_buf_size("%c", 'x'), 2);
    EXPECT_EQ(print_buf_size("%8c", 'x'), 9);
    EXPECT_EQ(print_buf_size("%p", static_cast<void*>(nullptr)), 21);
    // Below a million the result must have room for "-1000000.000000", 15 characters and the
    // terminator. For 2e6 it covers the largest double: a sign, 309 digits, the point and 6
    // decimals, plus 1, make 318.
    EXPECT_EQ(print_buf_size("%f", 3.0), 16);
    EXPECT_EQ(print_buf_size("%f", 2e6), 318);
    EXPECT_EQ(print_buf_size("%10s|", "abc"), 12);
    // A width never shortens a text, so the 6 letters count here, whereas a precision does cut, as
    // the next line shows.
    EXPECT_EQ(print_buf_size("%2s", "abcdef"), 7);
    EXPECT_EQ(print_buf_size("%.3s", "abcdef"), 4);
}

// Real output length + 1 never exceeds the estimate, and the formatted
// entry points produce exactly what snprintf produces.
template <typename... Args>
void checkFormat(const char* fmt, Args... args) {
    SCOPED_TRACE(fmt);
    // With no buffer and size 0, snprintf only returns the length the output would have.
    int real = snprintf(nullptr, 0, fmt, args...);
    ASSERT_GE(real, 0);
    // One byte more is reserved for the terminator that snprintf writes; the later resize removes
    // it again.
    std::string expected(size_t(real) + 1, '\0');
    snprintf(&expected[0], expected.size(), fmt, args...);
    expected.resize(size_t(real));
    EXPECT_GE(print_buf_size(fmt, args...), real + 1);
    char* interned = Str_Spr(fmt, args...);
    EXPECT_EQ(std::string(interned), expected);
    Str_Delete_Ex(nullptr, interned);
}

TEST(PrintSizeEstimate, NeverBelowTheRealOutput) {
    const std::string longText(5000, 'L');
    const char* volatile nullText = nullptr;
    int anchor = 0;
    checkFormat("%d|%i", INT_MIN, INT_MAX);
    checkFormat("%u %x %X", UINT_MAX, UINT_MAX, 0xABCDEFu);
    checkFormat("%ld %lu", LONG_MIN, ULONG_MAX);
    checkFormat("%lld %#llx", LLONG_MIN, ULLONG_MAX);
    // The %s after a wide argument checks that the right argument size was skipped, since a wrong
    // step would make it read a false pointer.
    checkFormat("%#lo then %s", ULONG_MAX, "text after octal");
    checkFormat("%zu %zd then %s", SIZE_MAX, -(ptrdiff_t)1, "after size_t");
    checkFormat("%hd %hhu", (short)-32768, 255);
    checkFormat("%30d|%-30d|%030d", -5, 5, -5);
    checkFormat("%+.30d|% .30d", -5, 5);
    // Each star takes an int from the arguments before the value, so width or precision must be
    // read in that order.
    checkFormat("%*d|%-*d|%.*d", 40, 7, -40, 7, 35, -7);
    checkFormat("%f %f", DBL_MAX, -DBL_MAX);
    // This value rounds up to 1000000.000000 and so gains a digit that its integer part does not
    // have.
    checkFormat("%f %f", 999999.9999996, -999999.9999996);
    checkFormat("%.0f %.2f %.20f", 1e6, -1e300, -123456.5);
    checkFormat("%30.2f|%-40.1f", -3.0, 2e6);
    checkFormat("%e %E", -DBL_MAX, -DBL_MIN);
    checkFormat("%.10e %.17g %#g", -1.2345678901e-300, -DBL_MAX, -1e-300);
    checkFormat("%g %G %12.3g", -1.23456e-300, 1e300, 3.14159);
    checkFormat("%a %A then %s", -DBL_MAX, -DBL_MIN, "after hex float");
    checkFormat("%.20a", 1.0 / 3.0);
    checkFormat("%Lf %Le", -LDBL_MAX, -LDBL_MAX);
    checkFormat("%c%c%5c|%-5c|", 'a', 'b', 'c', 'd');
    checkFormat("%% %5% done");
    checkFormat("%p %20p", static_cast<void*>(&anchor), static_cast<void*>(nullptr));
    checkFormat("%s|%20s|%-20s|", "x", "right", "left");
    checkFormat("%.3s|%10.2s|%.*s", "abcdef", "abcdef", 4, "abcdefgh");
    // Two long texts give 10005 characters, far more than a small fixed buffer would hold.
    checkFormat("%s and %s", longText.c_str(), longText.c_str());
    checkFormat("[%s]", static_cast<const char*>(nullText));
    checkFormat("%ls", L"wide text");
    checkFormat("text with no conversion at all");
}

namespace {
int estimateTwice(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The estimate must work on its own copy of the list. Otherwise the second call would begin at
    // a later argument and va_arg would not return the first one, 42.
    int a = vprint_buf_size(fmt, args);
    int b = vprint_buf_size(fmt, args);
    int c = va_arg(args, int); // still the first argument
    va_end(args);
    return a == b ? c : -1;
}
} // namespace

TEST(PrintSizeEstimate, LeavesTheArgumentsUnconsumed) {
    EXPECT_EQ(estimateTwice("%d %s", 42, "x"), 42);
}

TEST(FormatSized, SmallTextsStayInTheCallersSpace) {
    char local[64];
    int len = 0;
    auto format = [&](const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        // The result is either the caller's buffer or a heap block when the text does not fit.
        // Callers tell them apart by the pointer and must free only the heap block.
        char* out = vformat_sized(local, sizeof local, fmt, args, &len);
        va_end(args);
        return out;
    };
    char* small = format("%d-%s", 12, "ab");
    EXPECT_EQ(small, local);
    EXPECT_STREQ(small, "12-ab");
    EXPECT_EQ(len, 5);
    std::string big(200, 'b');
    char* heap = format("%s", big.c_str());
    EXPECT_NE(heap, local);
    EXPECT_EQ(std::string(heap), big);
    EXPECT_EQ(len, 200);
    free(heap);
}

// ---------------------------------------------------------------------------
// Small text classes and the rest

TEST(PvkStringTest, HoldsItsOwnCopy) {
    char source[] = "path/to";
    PvkString p(source);
    // Changing the source afterwards shows that the object does not point into it.
    source[0] = 'X';
    EXPECT_STREQ(p.c_str(), "path/to");
    EXPECT_EQ(p.length(), 7);
    // The conversion yields the object's own buffer, so it must not be freed by the caller.
    char* raw = p;
    EXPECT_EQ(raw, p.c_str());
    PvkString s(std::string("from string"));
    EXPECT_STREQ(s, "from string");
    PvkString n(static_cast<const char*>(nullptr));
    EXPECT_STREQ(n.c_str(), "");
    EXPECT_EQ(n.length(), 0);
}

void writeThroughOstream(std::ostream& out) {
    out << "via ostream " << 1.5;
}

TEST(StringStreamTest, BuildsTextFromEveryKindOfValue) {
    StringStream s;
    s << "a" << -1 << 2u << 3L << 'c' << std::string("s") << std::endl;
    EXPECT_STREQ(s.str(), "a-123cs\n");
    // The text can be read and then extended. Number bases stay in force between writes, so the
    // switch back to decimal is needed for the second 255.
    s << std::hex << 255 << std::dec << " " << 255;
    EXPECT_STREQ(s.str(), "a-123cs\nff 255");
    StringStream t;
    writeThroughOstream(t);
    // A null text adds nothing, and the writes after it still work.
    t << static_cast<const char*>(nullptr);
    EXPECT_STREQ(t.str(), "via ostream 1.5");
    EXPECT_EQ(t.length(), strlen("via ostream 1.5"));
    StringStream empty;
    EXPECT_STREQ(empty.str(), "");
    std::string big(100000, 'z');
    t << big;
    EXPECT_EQ(strlen(t.str()), 15 + big.size());
}

TEST(StringsMisc, IntegerLengthAndSixtyFourBitSeek) {
    // The longest value, -9223372036854775808, has a sign and 19 digits.
    EXPECT_EQ(integer64Length(), 20);
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("0123456789", f);
    EXPECT_EQ(sys_fseek(f, 4), 0);
    EXPECT_EQ(fgetc(f), '4');
    // The offset is beyond the range of 32 bits. Seeking past the end is allowed and does not
    // enlarge the file by itself.
    const int64_t far = INT64_C(5000000000);
    EXPECT_EQ(sys_fseek(f, far), 0);
    EXPECT_EQ(ftello(f), far);
    EXPECT_NE(sys_fseek(f, -1), 0);
    fclose(f);
}

TEST(StringsMisc, PortableLayerMatchesTheStandardFunctions) {
    char buf[32];
    EXPECT_STREQ(pvk_strcpy(buf, "ab"), "ab");
    EXPECT_STREQ(pvk_strcat(buf, "cd"), "abcd");
    EXPECT_EQ(pvk_strlen(buf), 4u);
    // Both functions count bytes, so one two-byte UTF-8 character gives 2.
    EXPECT_EQ(pvk_charCount("\xC3\xA9"), 2u);
    EXPECT_EQ(pvk_mbstrlen("\xC3\xA9"), 2u);
    EXPECT_LT(pvk_strcmp("a", "b"), 0);
    EXPECT_EQ(pvk_strncmp("abX", "abY", 2), 0);
    wchar_t w[4];
    pvk_strcpy(w, L"xy");
    EXPECT_EQ(pvk_strcmp(w, L"xy"), 0);
    // strtok writes into its text, hence the array, and a null argument continues in the same
    // text.
    char toks[] = "a,b";
    EXPECT_STREQ(pvk_strtok(toks, ","), "a");
    EXPECT_STREQ(pvk_strtok(nullptr, ","), "b");
}

} // namespace
