/*
 * Checks a process-wide registry of callback and object pairs by having the callbacks log text to
 * a shared list and comparing that list after a run. The objects are elements of one int array, so
 * their indexes give both labels and a known address order. The fixture runs the registry empty
 * around each test, because leftover entries would otherwise fire in the next one.
 */
#include "general/destructor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> calls;
int objects[4];

// Pointer subtraction gives the index, so &objects[2] is logged as 2. The pointer must lie inside
// the array.
std::string name(void* object) { return std::to_string(static_cast<int*>(object) - objects); }
void first(void* object) { calls.push_back("first:" + name(object)); }
void second(void* object) { calls.push_back("second:" + name(object)); }

class DestructorRegistry : public testing::Test {
protected:
    void SetUp() override {
        RunDestructors();
        calls.clear();
    }
    void TearDown() override { RunDestructors(); }
};

TEST_F(DestructorRegistry, RunsInAscendingObjectOrderAndEmpties) {
    AddDestructor(first, &objects[2]);
    AddDestructor(first, &objects[0]);
    AddDestructor(second, &objects[1]);
    RunDestructors();
    EXPECT_EQ(calls, (std::vector<std::string>{"first:0", "second:1", "first:2"}));
    calls.clear();
    RunDestructors();
    EXPECT_TRUE(calls.empty());
}

TEST_F(DestructorRegistry, SamePairRegistersOnce) {
    DESTRUCTOR_ENTRY* entry = AddDestructor(first, &objects[1]);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(AddDestructor(first, &objects[1]), entry);
    // Another callback for the same object is a separate entry.
    EXPECT_NE(AddDestructor(second, &objects[1]), entry);
    RunDestructors();
    EXPECT_EQ(calls, (std::vector<std::string>{"first:1", "second:1"}));
    EXPECT_EQ(AddDestructor(nullptr, &objects[1]), nullptr);
}

TEST_F(DestructorRegistry, RemovedPairDoesNotRun) {
    AddDestructor(first, &objects[0]);
    AddDestructor(second, &objects[0]);
    AddDestructor(first, &objects[3]);
    RemoveDestructor(first, &objects[0]);
    RemoveDestructor(first, &objects[2]);  // never registered
    RunDestructors();
    EXPECT_EQ(calls, (std::vector<std::string>{"second:0", "first:3"}));
}

TEST_F(DestructorRegistry, CallbacksMayRegisterMore) {
    AddDestructor([](void* object) {
        // Runs while RunDestructors is still working. The entry added next sorts below objects[2],
        // yet the same call must still reach it.
        first(object);
        AddDestructor(second, &objects[0]);
    }, &objects[2]);
    RunDestructors();
    EXPECT_EQ(calls, (std::vector<std::string>{"first:2", "second:0"}));
}

}  // namespace
