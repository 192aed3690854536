// The web-access sessions registry: replacing lists, and how the stored
// time-out decides whether an instance still counts.
#include "server/HpgSessionsRegistry.h"

#include <gtest/gtest.h>

#include "database/dbbasics.h"

using VordadProtocol::HpgSessionsRegistry;

namespace {

// Checks which sessions the registry reports for an instance, and how the stored tomcatTimeout
// decides whether an instance's entry still counts. The registry and the settings are shared by
// the whole process, so SetUp clears the settings and removes the lists of both instances before
// each test. TearDown clears only the settings; lists left behind are removed by the next SetUp.
class SessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        VordadProtocol::settings.clear();
        registry.removeSessionsList("web-1");
        registry.removeSessionsList("web-2");
    }
    void TearDown() override { VordadProtocol::settings.clear(); }
    HpgSessionsRegistry& registry = HpgSessionsRegistry::getRegistry();
};

TEST_F(SessionsTest, TimeOutSetting) {
    const struct {
        const char* stored;
        // Absent, empty and non-numeric values fall back to 600 seconds. Zero and negative numbers
        // are valid and come back unchanged; their meaning is decided where the time-out is used.
        int seconds;
    } cases[] = {{nullptr, 600}, {"", 600}, {"abc", 600}, {"30", 30}, {"0", 0}, {"-5", -5}};
    for (const auto& c : cases) {
        VordadProtocol::settings.clear();
        if (c.stored) VordadProtocol::settings["tomcatTimeout"] = c.stored;
        EXPECT_EQ(HpgSessionsRegistry::getTimeout(), c.seconds) << (c.stored ? c.stored : "absent");
    }
}

TEST_F(SessionsTest, ReplacingAListKeepsExactlyTheGivenSessions) {
    registry.replaceSessionsList("web-1", {"a", "b"});
    registry.replaceSessionsList("web-2", {"c"});
    EXPECT_TRUE(registry.sessionIsRegisteredForInstance("a", "web-1"));
    EXPECT_FALSE(registry.sessionIsRegisteredForInstance("c", "web-1"));
    EXPECT_TRUE(registry.sessionIsRegistered("c"));

    // An empty list drops "a" and "b" but does not bar the instance: a session can be registered
    // for it right afterwards.
    registry.replaceSessionsList("web-1", {});
    EXPECT_FALSE(registry.sessionIsRegistered("a"));
    registry.registerSession("web-1", "d");
    EXPECT_TRUE(registry.sessionIsRegisteredForInstance("d", "web-1"));
    registry.deregisterSession("web-1", "d");
    EXPECT_FALSE(registry.sessionIsRegisteredForInstance("d", "web-1"));
    EXPECT_FALSE(registry.sessionIsRegistered("unknown"));
}

TEST_F(SessionsTest, NegativeTimeOutExpiresOnLookUpButZeroNeverDoes) {
    VordadProtocol::settings["tomcatTimeout"] = "0";
    registry.replaceSessionsList("web-1", {"a"});
    EXPECT_TRUE(registry.sessionIsRegistered("a"));

    // No entry can be younger than -1 seconds, so it expires at once and the test need not wait.
    VordadProtocol::settings["tomcatTimeout"] = "-1";
    EXPECT_FALSE(registry.sessionIsRegisteredForInstance("a", "web-1"));
    // The look-up erased the entry: it stays gone under any time-out.
    VordadProtocol::settings["tomcatTimeout"] = "0";
    EXPECT_FALSE(registry.sessionIsRegistered("a"));

    // Registration treats a time-out that is not above 0 as no expiry: the
    // session joins the live entry.
    VordadProtocol::settings["tomcatTimeout"] = "-1";
    registry.registerSession("web-2", "x");
    // Were -1 taken as expired here, this call would start a new entry and lose "x".
    registry.registerSession("web-2", "y");
    // Back to 0 before looking, because a look-up under -1 would itself erase the entry.
    VordadProtocol::settings["tomcatTimeout"] = "0";
    EXPECT_TRUE(registry.sessionIsRegisteredForInstance("x", "web-2"));
    EXPECT_TRUE(registry.sessionIsRegisteredForInstance("y", "web-2"));
}

}  // namespace
