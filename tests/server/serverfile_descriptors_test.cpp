// The near-descriptor-limit report: a server started with few descriptors
// logs, once, who holds its open files. Its own program, since the limit is
// lowered for the test process and everything it starts.
#include <sys/resource.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/server/file_requests.h"

using namespace filetest;

namespace {

// Lowers the descriptor limit to 64 for its own process, starts a server that inherits it, and
// opens files over one connection until the server's log carries the report. It then checks the
// report against the handle numbers the client was given, and that one more open adds no second
// report. The limit must drop before startServer, because a child process takes its limits from
// its parent when it is created.
TEST(DescriptorLimit, NearTheLimitTheOpenFilesOfEveryConnectionAreLogged) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    VordadServer server;
    ASSERT_TRUE(startServer(server));
    ASSERT_TRUE(server.waitForLog("File descriptors limit set to 64."));
    ProtocolClient client;
    ASSERT_TRUE(connectClient(client, server));
    std::vector<int> handles;
    for (int i = 0; i < 56 && server.logText().find("Near file descriptor limit") == std::string::npos; ++i) {
        const std::string path = "/fd" + std::to_string(i);
        // At 7000 bytes the file does not fit in the first piece, so its handle stays open after
        // the reply and the descriptors add up.
        ASSERT_TRUE(vordatest::writeFileText(server.dataDir() + path, patternBytes(7000)));
        Packet opened = openFile(client, path, "rb");
        ASSERT_TRUE(opened.isSuccess()) << opened.failureText();
        handles.push_back(static_cast<int>(opened.num(0)));
    }
    ASSERT_TRUE(server.waitForLog("Near file descriptor limit: number " + std::to_string(handles.back()) +
                                  " assigned"));
    EXPECT_TRUE(server.waitForLog("Process " + std::to_string(client.connId()) + ":"));
    EXPECT_TRUE(server.waitForLog(std::to_string(handles.front()) + ": /fd0"));
    // The last handle must be 54 or higher: the report comes within ten of the limit.
    EXPECT_GE(handles.back() + 10, 64);

    // Once only.
    ASSERT_TRUE(vordatest::writeFileText(server.dataDir() + "/fdlast", patternBytes(7000)));
    ASSERT_TRUE(openFile(client, "/fdlast", "rb").isSuccess());
    std::string log = server.logText();
    size_t first = log.find("Near file descriptor limit");
    EXPECT_EQ(log.find("Near file descriptor limit", first + 1), std::string::npos);
}

}  // namespace
