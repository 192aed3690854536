// Cache requests end to end: commits that survive a killed server, and the
// restart on the same database.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/server/file_requests.h"

using namespace filetest;

namespace {

constexpr int kFiles = 4;

// Each generation gives each file its own content and length, so that a
// torn or mixed file shows.
std::string contentOf(int generation, int file) {
    std::string head = "generation " + std::to_string(generation) + " file " + std::to_string(file) + ";";
    size_t length = 20000 + static_cast<size_t>(generation * 7919 + file * 104729) % 150000;
    return head + patternBytes(length, static_cast<unsigned>(generation * 10 + file));
}

std::string pathOf(int file) { return "/crash/f" + std::to_string(file); }

TEST(CommitCrash, AKilledServerLeavesEveryCommittedFileWholeAndARestartTakesOver) {
    VordadServer server;
    ASSERT_TRUE(startServer(server));
    ASSERT_EQ(mkdir((server.dataDir() + "/crash").c_str(), 0700), 0);
    const int port = server.port();
    const pid_t pid = server.pid();

    ProtocolClient client;
    ASSERT_TRUE(connectClient(client, server));
    std::atomic<int> committed{-1};
    std::thread killer([&committed, pid] {
        std::random_device seed;
        std::uniform_int_distribution<int> pause(0, 400);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (committed.load() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(seed)));
        kill(pid, SIGKILL);
    });
    for (int generation = 0; generation < 100000; ++generation) {
        bool written = true;
        for (int f = 0; f < kFiles && written; ++f)
            written = writeWhole(client, pathOf(f), "wb", f % 2 == 0 ? 1 : 2, contentOf(generation, f), -1, 32768);
        if (!written || !cacheRequest(client, 'C', 0).isSuccess()) break;
        committed = generation;
    }
    killer.join();
    server.killHard();
    const int last = committed.load();
    ASSERT_GE(last, 2);

    // Every file is whole: the last committed content, or the next one when
    // the kill came during that commit.
    for (int f = 0; f < kFiles; ++f) {
        SCOPED_TRACE(f);
        std::string onDisk = vordatest::readFileText(server.dataDir() + pathOf(f) + "c");
        EXPECT_TRUE(onDisk == contentOf(last, f) || onDisk == contentOf(last + 1, f))
            << "holds " << onDisk.substr(0, 40) << " (" << onDisk.size() << " bytes) after generation "
            << last;
    }

    // The restart takes the database over from the killed server's record.
    VordadServer again(server.dataDir());
    again.setPort(port);
    ASSERT_TRUE(startServer(again)) << again.logText();
    ProtocolClient reader;
    ASSERT_TRUE(connectClient(reader, again));
    for (int f = 0; f < kFiles; ++f) {
        std::string content;
        ASSERT_TRUE(readWhole(reader, pathOf(f), "rb", 1, content));
        EXPECT_EQ(content, vordatest::readFileText(server.dataDir() + pathOf(f) + "c"));
    }
}

}  // namespace
