// Queries in-process: a command runs once and its result text goes out in
// pieces; a failure comes back once, without bytes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/Command.h"
#include "database/Query.h"

namespace {

// A command whose result text and outcome the test chooses; it counts its
// runs and tells when it is destroyed.
class ScriptedCommand : public relationaldb::Command {
public:
    // Both pointers lead to variables of the test, which must outlive the command because even the
    // destructor writes through one of them.
    ScriptedCommand(std::string text, bool fail, int* runs, bool* destroyed)
        : text_(std::move(text)), fail_(fail), runs_(runs), destroyed_(destroyed) {}
    ~ScriptedCommand() override { *destroyed_ = true; }
    Message executeSql(relationaldb::Query& query) override {
        ++*runs_;
        // The run is counted before the throw, so a failed run shows in the counter too.
        if (fail_) throw Message("no store", 6, 801);
        // The text goes into the query's own buffer, from which fillBuffer cuts the pieces.
        query.resultText() += text_;
        return Message();
    }

private:
    std::string text_;
    bool fail_;
    int* runs_;
    bool* destroyed_;
};

// Drains the query; a piece shorter than max marks the end. A length that is an exact multiple
// therefore needs one more, empty piece: 6144 gives 6144 and 0, while 13000 gives 6144, 6144 and
// 712.
std::vector<int> pieceSizes(relationaldb::Query& q, int max, std::string& all) {
    std::vector<int> sizes;
    std::vector<char> buffer(static_cast<size_t>(max));
    // The guard ends the loop after 100 pieces if a short one never comes.
    for (int guard = 0; guard < 100; ++guard) {
        int count = -1;
        Message m = q.fillBuffer(max, buffer.data(), &count);
        EXPECT_TRUE(m.isSuccessMessage());
        all.append(buffer.data(), static_cast<size_t>(count));
        sizes.push_back(count);
        if (count < max) break;
    }
    return sizes;
}

TEST(Query, HandsTheResultOutInPiecesAndRunsTheCommandOnce) {
    struct Case {
        size_t length;
        std::vector<int> pieces;
    } cases[] = {{0, {0}}, {100, {100}}, {6144, {6144, 0}}, {6145, {6144, 1}}, {13000, {6144, 6144, 712}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.length);
        int runs = 0;
        bool destroyed = false;
        std::string text(k.length, 'r');
        {
            // The query takes over the command: nothing here deletes it, and deleting the query
            // must set destroyed.
            relationaldb::Query* q = relationaldb::QueryFactory::createQuery(
                new ScriptedCommand(text, false, &runs, &destroyed));
            std::string all;
            EXPECT_EQ(pieceSizes(*q, 6144, all), k.pieces);
            EXPECT_EQ(all, text);
            // Drained: further pieces are empty and the command stays done.
            char byte = 0;
            int count = -1;
            EXPECT_TRUE(q->fillBuffer(1, &byte, &count).isSuccessMessage());
            EXPECT_EQ(count, 0);
            EXPECT_EQ(runs, 1);
            delete q;
        }
        EXPECT_TRUE(destroyed);
    }
}

TEST(Query, AFailingCommandFailsOnceWithoutBytes) {
    int runs = 0;
    bool destroyed = false;
    relationaldb::Query q(new ScriptedCommand("never", true, &runs, &destroyed));
    char buffer[16];
    int count = -1;
    Message first = q.fillBuffer(sizeof buffer, buffer, &count);
    EXPECT_FALSE(first.isSuccessMessage());
    EXPECT_EQ(first.getEntryText(-1), "no store");
    EXPECT_EQ(count, 0);
    // The failure is reported once. The second call is an empty success, and the command is not
    // tried again, so the counter stays at 1.
    Message second = q.fillBuffer(sizeof buffer, buffer, &count);
    EXPECT_TRUE(second.isSuccessMessage());
    EXPECT_EQ(count, 0);
    EXPECT_EQ(runs, 1);
}

}  // namespace
