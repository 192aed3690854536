/*
 * Reports whether notifications are on and words the settings summaries for both kinds. The
 * delivery state is derived from the producer pointer, which the code here sets to null and to
 * nothing else, so getDcnEnableState gives NoProducer, checkDcnProducerBeforeSend returns at once
 * and both sendDcn forms end in null, the success result. The ERN flag is independent of that:
 * enableErns raises it and nothing here lowers it. The summaries compare this running state with
 * the stored options, read anew on each call.
 */
#include "database/DataChangeNotifications.h"

#include "database/dbbasics.h"
#include "general/debug.h"
#include "general/strings.h"

VORDAMessaging::GenericMessageProducer* DataChangeNotifications::dcnProducer = nullptr;
time_t DataChangeNotifications::timeOfLastInitialisationAttempt = 0;
int DataChangeNotifications::numberOfFailedDcns = 0;
bool DataChangeNotifications::ernEnabled = false;

namespace {

const char kTrue[] = "True";
const char kFalse[] = "False";
const char kRestartPending[] = "There is a server restart pending.";

std::string storedOption(const char* name) {
    std::string value;
    // An option that leaves the string empty is taken by the summaries as not stored.
    VordadProtocol::getOptionValue(name, value);
    return value;
}

}  // namespace

void DataChangeNotifications::createDcnProducer(const std::string& brokerUri,
                                                const std::string& channelName) {
    // Comes before the log line, so whatever the arguments, the call ends with no producer and a
    // lost count of zero.
    deleteDcnProducer();
    // This server carries no broker client, so no producer can be made and
    // notifications stay off.
    Debug::Logger::getLogger().writeLn(
        Debug::Logger::LogAlways,
        "Data Change Notifications cannot be enabled (Broker URI = '%s', Channel Name = '%s'): "
        "no broker client is available",
        brokerUri.c_str(), channelName.c_str());
    timeOfLastInitialisationAttempt = time(nullptr);
}

void DataChangeNotifications::deleteDcnProducer() {
    dcnProducer = nullptr;
    numberOfFailedDcns = 0;
}

void DataChangeNotifications::enableErns() { ernEnabled = true; }

bool DataChangeNotifications::areErnsEnabled() { return ernEnabled; }

bool DataChangeNotifications::areDcnsEnabled() { return getDcnEnableState() != NoProducer; }

DataChangeNotifications::DcnEnableState DataChangeNotifications::getDcnEnableState() {
    return dcnProducer ? NotEnabled : NoProducer;
}

DataChangeNotifications::DcnEnableState DataChangeNotifications::checkDcnProducerBeforeSend() {
    const DcnEnableState state = getDcnEnableState();
    if (state == NoProducer || state == Enabled) return state;
    // The age test is strict: 61 seconds after the last attempt a retry is due, at exactly 60 it
    // is not. With a lost count of zero the age does not matter.
    if (difftime(time(nullptr), timeOfLastInitialisationAttempt) > 60 || numberOfFailedDcns == 0) {
        initialiseDcnProducer();
        return getDcnEnableState();
    }
    return state;
}

void DataChangeNotifications::initialiseDcnProducer() {
    const DcnEnableState state = getDcnEnableState();
    if (state != Failed && state != NotEnabled) return;
    timeOfLastInitialisationAttempt = time(nullptr);
}

char* DataChangeNotifications::sendDcn(TokenReader&) {
    // Without a producer the stream is not read and nothing is counted.
    checkDcnProducerBeforeSend();
    return nullptr;
}

char* DataChangeNotifications::sendDcn(const char* text) {
    if (isvoid(text)) return nullptr;
    // Without a producer nothing is sent and nothing is counted.
    checkDcnProducerBeforeSend();
    return nullptr;
}

void DataChangeNotifications::getNotificationSettings(bool& ern, DcnEnableState& state,
                                                      std::string& brokerUri,
                                                      std::string& channelName) {
    ern = ernEnabled;
    state = getDcnEnableState();
    // Cleared so that the caller's strings do not keep text from before the call.
    brokerUri.clear();
    channelName.clear();
}

void DataChangeNotifications::getDcnSettingsSummary(std::string& text) {
    const std::string enabled = storedOption("dcnEnabled");
    // Without an enabled producer the running state is "disabled"; only a
    // stored "dcnEnabled" that says otherwise waits for a restart (a broker
    // or channel alone enables nothing).
    text = "Data Change Notifications are currently disabled.";
    // A stored "True" gives two lines, the second announcing the restart; "False" or an empty
    // value gives the first line alone.
    if (!enabled.empty() && enabled != kFalse) {
        text += "\n";
        text += kRestartPending;
    }
}

std::string DataChangeNotifications::getDcnSettingsSummary() {
    std::string text;
    getDcnSettingsSummary(text);
    return text;
}

void DataChangeNotifications::getErnSettingsSummary(std::string& text) {
    const std::string stored = storedOption("ernEnabled");
    if (ernEnabled) {
        text = "External Relationship Notifications are currently enabled.";
        // While the flag is on, an empty option differs from "True" and so announces a restart. In
        // the branch below, an empty option agrees with the disabled state and announces nothing.
        if (stored != kTrue) text += std::string("\n") + kRestartPending;
    } else {
        text = "External Relationship Notifications are currently disabled.";
        if (!stored.empty() && stored != kFalse) text += std::string("\n") + kRestartPending;
    }
}

std::string DataChangeNotifications::getErnSettingsSummary() {
    std::string text;
    getErnSettingsSummary(text);
    return text;
}
