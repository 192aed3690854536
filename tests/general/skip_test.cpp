/*
 * Checks a skip list that maps long keys to long values, ordered by number or by a compare
 * function given at creation. The tests drive it through put, find, delete and apply, and also
 * read its forward chains directly to check the structure. Two helpers serve them: one copies the
 * entries out in list order, the other verifies that the chains of neighbouring levels fit
 * together. Each list belongs to the test that created it and is deleted at its end.
 */
#include "general/skip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Skip_Apply takes a plain function and a void pointer, so the lambda captures nothing and reaches
// the vector through arg. The result is a copy and stays valid when the list changes.
std::vector<std::pair<long, long>> contents(SKIP_Item_* list) {
    std::vector<std::pair<long, long>> out;
    Skip_Apply(list, [](long key, long value, void* arg) {
        static_cast<std::vector<std::pair<long, long>>*>(arg)->push_back({key, value});
    }, &out);
    return out;
}

// Every chain must be in order and each higher chain a subsequence of the
// one below; no chain above the list's current level may hold a node.
void expectWellFormed(SKIP_Item_* list) {
    for (int i = list->level + 1; i <= list->maxLevel; ++i) EXPECT_EQ(list->forward[i], nullptr) << "level " << i;
    for (int i = 1; i <= list->level; ++i) {
        // The lower cursor only moves forward. That is enough because both chains have the same
        // order, and it makes a node that is missing or out of place below end the search at null.
        SKIP_Node_* below = list->forward[i - 1];
        for (SKIP_Node_* n = list->forward[i]; n; n = n->forward[i]) {
            while (below && below != n) below = below->forward[i - 1];
            ASSERT_EQ(below, n) << "node missing from level " << i - 1;
            // The strict comparison also rules out duplicates. It compares the keys as numbers, so
            // this helper suits lists created without a compare function.
            if (n->forward[i]) {
                EXPECT_LT(n->key, n->forward[i]->key);
            }
        }
    }
}

TEST(SkipList, IntegerKeysInOrder) {
    SKIP_Item_* list = Skip_CreateM(nullptr, 5);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->level, 0);
    // maxLevel is the highest index, not a count: 5 levels give indexes 0 to 4.
    EXPECT_EQ(list->maxLevel, 4);
    for (long k : {3L, -1L, 2L}) EXPECT_EQ(Skip_Put(list, k, k * 10), 1);
    EXPECT_EQ(contents(list), (std::vector<std::pair<long, long>>{{-1, -10}, {2, 20}, {3, 30}}));
    Skip_Delete(list);
}

TEST(SkipList, TextKeysWithStrcmp) {
    SKIP_Item_* list = Skip_CreateM(strcmp, 5);
    const char* words[] = {"VORDASERVERDATA", "VORDACERTDB", "VORDAPORTNUMBER", "A"};
    // Text keys are pointers stored as long, so the texts must outlive the list. The value is the
    // length of the word, 11 for "VORDACERTDB".
    for (const char* w : words) EXPECT_EQ(Skip_Put(list, reinterpret_cast<long>(w), static_cast<long>(strlen(w))), 1);
    std::vector<std::string> order;
    for (auto& kv : contents(list)) order.push_back(reinterpret_cast<const char*>(kv.first));
    EXPECT_EQ(order, (std::vector<std::string>{"A", "VORDACERTDB", "VORDAPORTNUMBER", "VORDASERVERDATA"}));
    // A different buffer with the same text finds the entry.
    char probe[] = "VORDACERTDB";
    long value = 0;
    EXPECT_EQ(Skip_Find(list, reinterpret_cast<long>(probe), &value), 1);
    EXPECT_EQ(value, 11);
    Skip_Delete(list);
}

TEST(SkipList, DuplicateKeyKeepsOneNodeAndItsValue) {
    SKIP_Item_* list = Skip_CreateM(nullptr, 5);
    SKIP_Node_* first = nullptr;
    SKIP_Node_* second = nullptr;
    EXPECT_EQ(Skip_Put(list, 7, 70, &first), 1);
    // A second put of key 7 returns 0, hands back the existing node and leaves 70 in place.
    EXPECT_EQ(Skip_Put(list, 7, 71, &second), 0);
    EXPECT_EQ(second, first);
    EXPECT_EQ(first->value, 70);
    // Callers replace a value through the node.
    second->value = 72;
    long value = 0;
    EXPECT_EQ(Skip_Find(list, 7, &value), 1);
    EXPECT_EQ(value, 72);
    EXPECT_EQ(contents(list).size(), 1u);
    Skip_Delete(list);
}

TEST(SkipList, MissingKeysChangeNothing) {
    SKIP_Item_* list = Skip_CreateM(nullptr, 5);
    Skip_Put(list, 1, 10);
    long value = 99;
    EXPECT_EQ(Skip_Find(list, 2, &value), 0);
    // A failed find leaves the caller's variable alone, so 99 is still there.
    EXPECT_EQ(value, 99);
    EXPECT_EQ(Skip_Find(list, 1), 1);
    EXPECT_EQ(Skip_DeleteEntry(list, 2), 0);
    EXPECT_EQ(contents(list).size(), 1u);
    EXPECT_EQ(Skip_DeleteEntry(list, 1), 1);
    EXPECT_EQ(Skip_DeleteEntry(list, 1), 0);
    EXPECT_EQ(Skip_Find(list, 1), 0);
    Skip_Delete(list);
}

TEST(SkipList, CustomCompareFunction) {
    // Descending order through the compare function.
    SKIP_Item_* list = Skip_CreateM([](long nodeKey, long key) { return nodeKey > key ? -1 : nodeKey < key ? 1 : 0; }, 5);
    for (long k : {1L, 5L, 3L}) Skip_Put(list, k, 0);
    auto got = contents(list);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, 5);
    EXPECT_EQ(got[2].first, 1);
    Skip_Delete(list);
}

TEST(SkipList, LevelsStayBelowTheHighestIndexAndGrowByOne) {
    SKIP_Item_* list = Skip_CreateM(nullptr, 5);
    int previous = list->level;
    for (long k = 0; k < 20000; ++k) {
        // 7919 and 20011 have no common factor, so the 20000 keys are all different yet arrive
        // scattered: k = 3 gives 23757 % 20011 = 3746.
        Skip_Put(list, (k * 7919) % 20011, k);
        // One put may raise the level of the list by at most one.
        ASSERT_LE(list->level, previous + 1);
        previous = list->level;
    }
    // Nodes never reach level index 4 of a 5-level list; with 20000 nodes
    // level 3 is in use.
    EXPECT_EQ(list->level, 3);
    EXPECT_EQ(list->forward[4], nullptr);
    expectWellFormed(list);

    // About a quarter of the nodes of each level reach the next one.
    int counts[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i <= 3; ++i)
        for (SKIP_Node_* n = list->forward[i]; n; n = n->forward[i]) ++counts[i];
    EXPECT_EQ(counts[0], 20000);
    // The expected number on level 1 is 20000 / 4 = 5000, and the margin of 600 allows for chance.
    // Level 2 is measured against the real count of level 1, not against 1250, so deviations do
    // not add up.
    EXPECT_GT(counts[1], 20000 / 4 - 600);
    EXPECT_LT(counts[1], 20000 / 4 + 600);
    EXPECT_GT(counts[2], counts[1] / 4 - 250);
    EXPECT_LT(counts[2], counts[1] / 4 + 250);
    Skip_Delete(list);
}

TEST(SkipList, DeletingTheTopNodesLowersTheLevel) {
    SKIP_Item_* list = Skip_CreateM(nullptr, 16);
    for (long k = 0; k < 2000; ++k) Skip_Put(list, k, k);
    ASSERT_GT(list->level, 1);
    while (list->level > 0) {
        int top = list->level;
        // The keys are collected before anything is deleted, since a delete would remove the node
        // on which the walk stands.
        std::vector<long> highest;
        for (SKIP_Node_* n = list->forward[top]; n; n = n->forward[top]) highest.push_back(n->key);
        for (long k : highest) EXPECT_EQ(Skip_DeleteEntry(list, k), 1);
        // The level drops to the highest level still holding a node.
        EXPECT_LT(list->level, top);
        EXPECT_NE(list->level > 0 ? list->forward[list->level] : list->forward[0], nullptr);
        expectWellFormed(list);
    }
    // contents() returns a copy, so deleting inside the loop does not disturb the iteration.
    for (auto& kv : contents(list)) Skip_DeleteEntry(list, kv.first);
    EXPECT_EQ(list->level, 0);
    EXPECT_EQ(list->forward[0], nullptr);
    Skip_Delete(list);
}

// Random puts and deletes agree with a std::map at every step.
TEST(SkipList, AgreesWithAnOrderedMap) {
    // A single level leaves just the bottom chain, so the same steps also run without any higher
    // chain to help the search.
    for (int levels : {1, 5, 16}) {
        SKIP_Item_* list = Skip_CreateM(nullptr, levels);
        std::map<long, long> model;
        // The seed is fixed, so a failing run can be repeated with the same steps.
        std::mt19937 rng(1234 + levels);
        std::uniform_int_distribution<long> key(-500, 500);
        for (int step = 0; step < 20000; ++step) {
            long k = key(rng);
            // Two draws in three put and one deletes. With 1001 possible keys and 20000 steps,
            // duplicates and hits are frequent.
            switch (rng() % 3) {
                case 0:
                case 1: {
                    bool fresh = model.emplace(k, step).second;
                    // emplace keeps the old value when the key exists, just as Skip_Put does, so
                    // the model needs no special case for duplicates.
                    ASSERT_EQ(Skip_Put(list, k, step), fresh ? 1 : 0);
                    break;
                }
                default:
                    // The map's erase returns 0 or 1, the same as the list's delete.
                    ASSERT_EQ(Skip_DeleteEntry(list, k), static_cast<int>(model.erase(k)));
            }
            long probe = key(rng), value = 0;
            auto it = model.find(probe);
            ASSERT_EQ(Skip_Find(list, probe, &value), it != model.end() ? 1 : 0);
            if (it != model.end()) {
                ASSERT_EQ(value, it->second);
            }
        }
        std::vector<std::pair<long, long>> expected(model.begin(), model.end());
        EXPECT_EQ(contents(list), expected);
        // Skip_Apply returns the number of entries visited.
        EXPECT_EQ(Skip_Apply(list, [](long, long, void*) {}, nullptr), static_cast<int>(model.size()));
        expectWellFormed(list);
        Skip_Delete(list);
    }
}

TEST(SkipList, CreateRefusesNoLevels) {
    EXPECT_EQ(Skip_CreateM(nullptr, 0), nullptr);
    SKIP_Item_* huge = Skip_CreateM(nullptr, 1000);
    ASSERT_NE(huge, nullptr);
    // A request for 1000 levels is cut to SKIP_MAX_LEVELS, whose highest index is one less.
    EXPECT_EQ(huge->maxLevel, SKIP_MAX_LEVELS - 1);
    for (long k = 0; k < 1000; ++k) Skip_Put(huge, k, k);
    EXPECT_EQ(contents(huge).size(), 1000u);
    Skip_Delete(huge);
}

TEST(SkipList, DebugPrintsNodesInRows) {
    SKIP_Item_* list = Skip_CreateM(nullptr, 5);
    for (long k = 0; k < 9; ++k) Skip_Put(list, k, k * 10);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(Skip_Debug(list, nullptr, 0), 9);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // The nodes go to standard error and the count to standard output, so the two are captured
    // apart. With 0 as the last argument a row holds 8 nodes; with 1, as below, it holds 2. A full
    // row ends in a newline, an unfinished one in a blank.
    EXPECT_EQ(err, "(0,0) (1,10) (2,20) (3,30) (4,40) (5,50) (6,60) (7,70)\n(8,80) ");
    EXPECT_EQ(out, "\n9 cells\n");

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    Skip_Debug(list, nullptr, 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "(0,0) (1,10)\n(2,20) (3,30)\n(4,40) (5,50)\n(6,60) (7,70)\n(8,80) ");
    Skip_Delete(list);
}

}  // namespace
