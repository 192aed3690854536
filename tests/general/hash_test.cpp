/*
 * Checks a chained hash table whose keys and values are plain longs, which here mostly carry
 * pointers to C text. A test creates a table, passing null for the default compare and hash
 * functions or its own hash function to steer keys into chosen buckets. It then puts, finds and
 * deletes entries and reads the result through the table's calls or straight from the bucket
 * array. Release callbacks record what they are given in one vector shared by the tests, so a test
 * that inspects it has to clear it first.
 */
#include "general/hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The table gets the address, not the text, so the text has to stay alive and in place while an
// entry refers to it. The cast needs a long at least as wide as a pointer.
long K(const char* text) { return reinterpret_cast<long>(text); }

// Every key lands in bucket 0, so one chain shows the table's ordering.
int oneBucket(long, int) { return 0; }
// One past the last valid index: with 8 buckets it answers 8, while the buckets run from 0 to 7.
int outOfRange(long, int bucketCount) { return bucketCount; }

// A release callback receives nothing but the word, with no context argument, so what it saw has
// to be kept outside the test.
std::vector<long> released;
void releaseWord(long word) { released.push_back(word); }

// Follows the links from the head, so the result shows the chain's order as well as its content.
// An empty bucket gives an empty vector.
std::vector<std::string> chainOf(const HASH_TABLE* table, int bucket) {
    std::vector<std::string> keys;
    for (HASH_CELL* c = table->buckets[bucket]; c; c = c->next) keys.push_back(reinterpret_cast<const char*>(c->key));
    return keys;
}

TEST(HashTable, CreateDefaultsAndEmptyBuckets) {
    HASH_TABLE* table = Hash_Create(0, nullptr, nullptr);
    ASSERT_NE(table, nullptr);
    // A bucket count of 0 selects the default of 251, while a negative one is refused with null.
    EXPECT_EQ(table->size, 251);
    EXPECT_EQ(table->compare, &Hash_Compare);
    EXPECT_EQ(table->hash, &Hash_Hash);
    for (int i = 0; i < table->size; ++i) EXPECT_EQ(table->buckets[i], nullptr);
    Hash_Delete(table);
    EXPECT_EQ(Hash_Create(-1, nullptr, nullptr), nullptr);
}

TEST(HashTable, PutFindAndDelete) {
    HASH_TABLE* table = Hash_Create(0, nullptr, nullptr);
    const char* alpha = "alpha";
    HASH_CELL* first = nullptr;
    // 1 means a new cell was made and 0 that the key was already there. The optional last argument
    // receives the cell in both cases.
    EXPECT_EQ(Hash_Put(table, K(alpha), 1, &first), 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->value, 1);

    // An equal text in another buffer finds the same cell; the value stays.
    char copy[] = "alpha";
    HASH_CELL* again = nullptr;
    EXPECT_EQ(Hash_Put(table, K(copy), 2, &again), 0);
    EXPECT_EQ(again, first);
    EXPECT_EQ(first->value, 1);
    EXPECT_EQ(Hash_Put(table, K(copy), 3), 0);

    // 42 is neither answer, so it shows that a hit writes the stored 1 and that a miss writes 0
    // instead of leaving the variable alone.
    long value = 42;
    EXPECT_EQ(Hash_Find(table, K(copy), &value), 1);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(Hash_Find(table, K("alpha")), 1);
    value = 42;
    EXPECT_EQ(Hash_Find(table, K("beta"), &value), 0);
    EXPECT_EQ(value, 0);

    released.clear();
    // A miss may call neither callback. On the hit below the key is released before the value,
    // which fixes the order of the two recorded words.
    EXPECT_EQ(Hash_DeleteEntry(table, K("beta"), releaseWord, releaseWord), 0);
    EXPECT_TRUE(released.empty());
    EXPECT_EQ(Hash_DeleteEntry(table, K(copy), releaseWord, releaseWord), 1);
    // The cell's own key is released, not the key looked up with.
    EXPECT_EQ(released, (std::vector<long>{K(alpha), 1}));
    EXPECT_EQ(Hash_Find(table, K("alpha")), 0);
    EXPECT_EQ(Hash_DeleteEntry(table, K("alpha")), 0);
    Hash_Delete(table);
}

TEST(HashTable, FindIdentityNeedsTheSamePointer) {
    HASH_TABLE* table = Hash_Create(0, nullptr, nullptr);
    const char* key = "shared";
    // An array has its own storage, whereas two equal literals may share one address and would
    // make the texts identical by pointer.
    char equal[] = "shared";
    Hash_Put(table, K(key), 1);
    EXPECT_TRUE(Hash_Find_Identity(table, K(key)));
    EXPECT_FALSE(Hash_Find_Identity(table, K(equal)));
    EXPECT_FALSE(Hash_Find_Identity(table, K("absent")));
    Hash_Delete(table);
}

TEST(HashTable, ChainsStayInAscendingOrder) {
    HASH_TABLE* table = Hash_Create(0, nullptr, oneBucket);
    // Put in the order b, a, c, the keys exercise an insert into an empty chain, at its head and
    // at its tail.
    for (const char* k : {"b", "a", "c"}) Hash_Put(table, K(k), 0);
    EXPECT_EQ(chainOf(table, 0), (std::vector<std::string>{"a", "b", "c"}));
    // "bb" belongs between two cells and "0" sorts before the letters, so the middle and the head
    // are each tried on a longer chain. Deleting "b" then has to link "a" to "bb".
    Hash_Put(table, K("bb"), 0);
    Hash_Put(table, K("0"), 0);
    EXPECT_EQ(chainOf(table, 0), (std::vector<std::string>{"0", "a", "b", "bb", "c"}));
    Hash_DeleteEntry(table, K("b"));
    EXPECT_EQ(chainOf(table, 0), (std::vector<std::string>{"0", "a", "bb", "c"}));
    Hash_Delete(table);
}

TEST(HashTable, DefaultCompareOrdersNullFirst) {
    const char* a = "a";
    char otherA[] = "a";
    EXPECT_EQ(Hash_Compare(K(a), K(a)), 0);
    EXPECT_EQ(Hash_Compare(K(a), K(otherA)), 0);
    EXPECT_EQ(Hash_Compare(0, 0), 0);
    // The results for null are exact, -1 and 1. For two texts just the sign is checked, so callers
    // should not count on a particular magnitude.
    EXPECT_EQ(Hash_Compare(0, K(a)), -1);
    EXPECT_EQ(Hash_Compare(K(a), 0), 1);
    EXPECT_LT(Hash_Compare(K("a"), K("b")), 0);
    EXPECT_GT(Hash_Compare(K("b"), K("a")), 0);
}

// Pins exact indexes, so a change to the hash function shows up even if it still spreads keys
// well. For "abc", (97 * 16 + 98) * 16 + 99 = 26499, which is below 52021 and stays whole, while
// 26499 % 251 = 144.
TEST(HashTable, StringHashKnownValues) {
    struct Case {
        const char* text;
        int buckets;
        int index;
    } cases[] = {
        {"", 251, 0},
        {"abc", 251, 144},
        {"abc", 52021, 26499},
        {"hello world", 251, 250},
        {"hello world", 52021, 28680},
        {"VORDASERVERDATA", 251, 49},
        {"the quick brown fox jumps over the lazy dog", 251, 173},
        {"the quick brown fox jumps over the lazy dog", 52021, 25355},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Hash_Hash(K(c.text), c.buckets), c.index) << c.text << " / " << c.buckets;
        EXPECT_EQ(Hash_String_Hash_Fn(K(c.text), c.buckets), c.index) << c.text;
    }
    // High bytes count as unsigned.
    EXPECT_EQ(Hash_Hash(K("\xff"), 52021), 255);
}

TEST(HashTable, StringHashReadsAtMostFiftyThousandBytes) {
    std::string head(50000, 'x');
    // Varies each seventh byte so that the text is not one repeated character.
    for (size_t i = 0; i < head.size(); i += 7) head[i] = static_cast<char>('a' + i % 26);
    std::string longer = head + "tail that is ignored";
    for (int buckets : {251, 52021, 7}) {
        EXPECT_EQ(Hash_Hash(K(longer.c_str()), buckets), Hash_Hash(K(head.c_str()), buckets));
    }
    // One byte below the limit has to change the result, which proves that the 50000th byte is
    // still read.
    std::string shorter = head.substr(0, 49999);
    EXPECT_NE(Hash_Hash(K(shorter.c_str()), 52021), Hash_Hash(K(head.c_str()), 52021));
}

// Tables of every size hold and find many keys, and lose only what is
// removed.
TEST(HashTable, EveryBucketCountKeepsAllEntries) {
    // The tables keep pointers into these strings, so the vector is filled completely before the
    // first put. Growing it later could move the texts.
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; ++i) keys.push_back("key-" + std::to_string(i * 7919));
    // Size 1 forces 3000 keys into one chain, 0 takes the default, and 52021 leaves most buckets
    // empty.
    for (int size : {1, 2, 7, 0, 52021}) {
        HASH_TABLE* table = Hash_Create(size, nullptr, nullptr);
        ASSERT_NE(table, nullptr);
        for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(Hash_Put(table, K(keys[i].c_str()), static_cast<long>(i)), 1);
        for (size_t i = 0; i < keys.size(); i += 2) EXPECT_EQ(Hash_DeleteEntry(table, K(keys[i].c_str())), 1);
        for (size_t i = 0; i < keys.size(); ++i) {
            long value = -1;
            int found = Hash_Find(table, K(keys[i].c_str()), &value);
            if (i % 2) {
                EXPECT_EQ(found, 1) << size << " " << keys[i];
                EXPECT_EQ(value, static_cast<long>(i));
            } else {
                EXPECT_EQ(found, 0) << size << " " << keys[i];
            }
        }
        // Counts the cells without looking up keys. Of 3000 entries the 1500 with odd positions
        // remain, so a stray or duplicate cell would show here.
        long cells = 0;
        Hash_Apply(table, [](long, long, void* n) { ++*static_cast<long*>(n); }, &cells);
        EXPECT_EQ(cells, static_cast<long>(keys.size() / 2));
        Hash_Delete(table);
    }
}

TEST(HashTable, ApplyWalksBucketsThenChains) {
    HASH_TABLE* table = Hash_Create(3, nullptr, [](long key, int) {
        return reinterpret_cast<const char*>(key)[0] == 'x' ? 2 : 0;
    });
    // Buckets 0 and 2 get two keys each and bucket 1 stays empty. The walk has to skip it and give
    // a, b, then xa, xb, whatever the order of the puts.
    for (const char* k : {"xb", "b", "xa", "a"}) Hash_Put(table, K(k), 0);
    std::vector<std::string> seen;
    Hash_Apply(table, [](long key, long, void* out) {
        static_cast<std::vector<std::string>*>(out)->push_back(reinterpret_cast<const char*>(key));
    }, &seen);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "xa", "xb"}));
    Hash_Delete(table);
}

TEST(HashTable, DeleteReleasesEveryKeyAndValue) {
    HASH_TABLE* table = Hash_Create(5, nullptr, nullptr);
    // The keys are heap copies that the key callback frees. The values are equal, so the expected
    // list does not depend on which bucket a key falls into.
    for (const char* k : {"a", "b", "c"}) Hash_Put(table, reinterpret_cast<long>(strdup(k)), 100);
    released.clear();
    Hash_Delete(table, [](long key) { free(reinterpret_cast<char*>(key)); }, releaseWord);
    EXPECT_EQ(released, (std::vector<long>{100, 100, 100}));
}

TEST(HashTable, PrintShowsBinsAndStatistics) {
    HASH_TABLE* table = Hash_Create(4, nullptr, [](long key, int) {
        return reinterpret_cast<const char*>(key)[0] == 'z' ? 3 : 1;
    });
    const char* a = "a";
    const char* b = "b";
    const char* z = "z";
    // 0x1f tells the two formats apart: the default printer writes 1f, the custom one below writes
    // 31.
    Hash_Put(table, K(a), 0x1f);
    Hash_Put(table, K(b), 2);
    Hash_Put(table, K(z), 3);
    char expected[512];
    // The default output includes each key's address, so the expected text is built at run time.
    // Bins 0 and 2 print no heading but count as empty, and the two entries sharing bin 1 count as
    // 2 clashes.
    snprintf(expected, sizeof expected,
             "bin[    1]\n"
             "            (a, %lx) --> (1f)\n"
             "            (b, %lx) --> (2)\n"
             "bin[    3]\n"
             "            (z, %lx) --> (3)\n"
             "\nTotal Entries = 3, Total Clashes = 2, max-depth = 2, empty bins = 2\n",
             static_cast<unsigned long>(K(a)), static_cast<unsigned long>(K(b)), static_cast<unsigned long>(K(z)));
    testing::internal::CaptureStderr();
    Hash_Print(table, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);

    testing::internal::CaptureStderr();
    // The callback replaces just the entry's text; bin headings, indentation, line ends and
    // statistics still come from Hash_Print.
    Hash_Print(table, [](long key, long value) { fprintf(stderr, "%s=%ld", reinterpret_cast<const char*>(key), value); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "bin[    1]\n            a=31\n            b=2\nbin[    3]\n            z=3\n"
              "\nTotal Entries = 3, Total Clashes = 2, max-depth = 2, empty bins = 2\n");
    Hash_Delete(table);
}

TEST(HashTableDeathTest, IndexOutOfRangeIsAnInternalError) {
    HASH_TABLE* table = Hash_Create(8, nullptr, outOfRange);
    // The statement runs in a child process that exits with 3, so the parent's table is untouched
    // and can be deleted below. The indexes 8 and -1 lie just outside either end of 0 to 7, and
    // both put and find are covered.
    EXPECT_EXIT(Hash_Put(table, K("a"), 1), testing::ExitedWithCode(3),
                "internal error, please submit a problem report");
    HASH_TABLE* negative = Hash_Create(8, nullptr, [](long, int) { return -1; });
    EXPECT_EXIT(Hash_Find(negative, K("a")), testing::ExitedWithCode(3), "internal error");
    Hash_Delete(table);
    Hash_Delete(negative);
}

}  // namespace
