// Data-change notifications: the server's one notification producer on a
// broker topic, its delivery state and lost-notification count, the flag of
// external-relationship notifications (ERN), and the settings summaries the
// administrator sees.
//
// Settings come from the stored options "dcnEnabled", "dcnBrokerUri",
// "dcnChannelName" and "ernEnabled"; start-up creates the producer and sets
// the ERN flag, and a changed option takes effect only after a restart (the
// summaries then say "There is a server restart pending."). Without a
// producer (the default) notifications are off: nothing is sent and nothing
// is counted.
//
// All members are static. Error texts are null for success, else interned
// texts the caller releases. Threads: the server's main thread only.
#ifndef VORDA_DATABASE_DATACHANGENOTIFICATIONS_H
#define VORDA_DATABASE_DATACHANGENOTIFICATIONS_H

#include <ctime>
#include <string>

class TokenReader;
namespace VORDAMessaging {
class GenericMessageProducer;
}

class DataChangeNotifications {
public:
    // 0 no producer, 1 producer enabled, 2 producer failed, 3 producer
    // present but not enabled. The values travel to clients.
    enum DcnEnableState { NoProducer = 0, Enabled = 1, Failed = 2, NotEnabled = 3 };

    // Keeps the producer when broker and channel are unchanged, else
    // replaces it by a producer for that topic.
    static void createDcnProducer(const std::string& brokerUri, const std::string& channelName);
    static void deleteDcnProducer();
    static void enableErns();
    static bool areErnsEnabled();
    static bool areDcnsEnabled();
    static DcnEnableState getDcnEnableState();
    // The state; in states 2 and 3 it first retries enabling the producer
    // when more than 60 seconds have passed or nothing was lost yet.
    static DcnEnableState checkDcnProducerBeforeSend();
    static void initialiseDcnProducer();

    // Publishes one notification read from a token stream; null or an error
    // text.
    static char* sendDcn(TokenReader& reader);
    // Sends a ready notification text; a blank text does nothing (null).
    static char* sendDcn(const char* text);

    static void getNotificationSettings(bool& ernEnabled, DcnEnableState& state,
                                        std::string& brokerUri, std::string& channelName);
    static void getDcnSettingsSummary(std::string& text);
    static std::string getDcnSettingsSummary();
    static void getErnSettingsSummary(std::string& text);
    static std::string getErnSettingsSummary();

private:
    static VORDAMessaging::GenericMessageProducer* dcnProducer;
    static time_t timeOfLastInitialisationAttempt;
    static int numberOfFailedDcns;
    static bool ernEnabled;
};

#endif
