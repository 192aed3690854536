// Data-change notifications without a producer: nothing is sent, and the
// summaries tell the administrator when a stored setting waits for a
// restart.
#include "database/DataChangeNotifications.h"

#include <string>

#include <gtest/gtest.h>

#include "database/dbbasics.h"

namespace {

// Checks what the notification calls answer when no producer exists: sending returns null and the
// state getters report NoProducer. The summary tests fill VordadProtocol::settings, the map of
// stored settings, and compare the text with a base sentence, followed by the restart sentence
// where the stored value differs from the running state. The fixture empties that shared map
// around each test, while the ERN flag outlives a test because it belongs to the process.
const char kDisabled[] = "Data Change Notifications are currently disabled.";
const char kPending[] = "\nThere is a server restart pending.";

class NotificationsTest : public ::testing::Test {
protected:
    void SetUp() override { VordadProtocol::settings.clear(); }
    void TearDown() override { VordadProtocol::settings.clear(); }
};

TEST_F(NotificationsTest, WithoutAProducerNothingIsSentOrReported) {
    EXPECT_EQ(DataChangeNotifications::getDcnEnableState(), DataChangeNotifications::NoProducer);
    EXPECT_FALSE(DataChangeNotifications::areDcnsEnabled());
    EXPECT_EQ(DataChangeNotifications::checkDcnProducerBeforeSend(),
              DataChangeNotifications::NoProducer);
    // Null is the result without an error text, so dropping a message for want of a producer does
    // not count as a failure, not even for a null message.
    EXPECT_EQ(DataChangeNotifications::sendDcn("<dcmessage></dcmessage>"), nullptr);
    EXPECT_EQ(DataChangeNotifications::sendDcn(static_cast<const char*>(nullptr)), nullptr);
    // The outputs start with values other than the expected ones, so the checks prove that the
    // call writes all four.
    bool ern = true;
    DataChangeNotifications::DcnEnableState state = DataChangeNotifications::Enabled;
    std::string uri = "stale", channel = "stale";
    DataChangeNotifications::getNotificationSettings(ern, state, uri, channel);
    EXPECT_FALSE(ern);
    EXPECT_EQ(state, DataChangeNotifications::NoProducer);
    EXPECT_EQ(uri, "");
    EXPECT_EQ(channel, "");
}

TEST_F(NotificationsTest, DcnSummaryNotesSettingsThatWaitForARestart) {
    // The running state is off in each row, so only a stored True leaves a restart pending; a
    // broker URI or a channel does not matter, alone or beside the switch.
    const struct {
        const char* what;
        std::map<std::string, std::string> stored;
        bool pending;
    } cases[] = {
        {"nothing stored", {}, false},
        {"stored off", {{"dcnEnabled", "False"}}, false},
        {"stored on", {{"dcnEnabled", "True"}}, true},
        {"a broker URI alone", {{"dcnBrokerUri", "tcp://b:1"}}, false},
        {"a channel alone", {{"dcnChannelName", "changes"}}, false},
        {"stored off with a broker and channel",
         {{"dcnEnabled", "False"}, {"dcnBrokerUri", "tcp://b:1"}, {"dcnChannelName", "changes"}},
         false},
        {"stored on with a broker and channel",
         {{"dcnEnabled", "True"}, {"dcnBrokerUri", "tcp://b:1"}, {"dcnChannelName", "changes"}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Assigning the whole map also drops the keys of the previous row.
        VordadProtocol::settings = c.stored;
        std::string text;
        DataChangeNotifications::getDcnSettingsSummary(text);
        EXPECT_EQ(text, std::string(kDisabled) + (c.pending ? kPending : ""));
        EXPECT_EQ(DataChangeNotifications::getDcnSettingsSummary(), text);
    }
}

// The ERN flag is process-wide and only ever switched on, so the disabled
// cases run first.
TEST_F(NotificationsTest, ErnSummaryFollowsTheRunningFlagAndTheStoredSetting) {
    const char kOff[] = "External Relationship Notifications are currently disabled.";
    const char kOn[] = "External Relationship Notifications are currently enabled.";
    // An absent setting counts as off: with the flag off it leaves nothing pending, with the flag
    // on it does, just like a stored False.
    const struct {
        bool enable;
        const char* stored;   // null: absent
        std::string expected;
    } cases[] = {
        {false, nullptr, kOff},
        {false, "False", kOff},
        {false, "True", std::string(kOff) + kPending},
        {true, "True", kOn},
        {true, "False", std::string(kOn) + kPending},
        {true, nullptr, std::string(kOn) + kPending},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        VordadProtocol::settings.clear();
        if (c.stored) VordadProtocol::settings["ernEnabled"] = c.stored;
        if (c.enable) DataChangeNotifications::enableErns();
        EXPECT_EQ(DataChangeNotifications::areErnsEnabled(), c.enable);
        EXPECT_EQ(DataChangeNotifications::getErnSettingsSummary(), c.expected);
    }
}

}  // namespace
