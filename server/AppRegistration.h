// Registration of the served database with the directory server.
//
// Registration is configured when the stored option "hrvEnabled" exists
// (with any value). Unconfigured (the default), start-up and exit do nothing.
// Configured, start-up must reach the directory server through its client
// library; a server built without one cannot, logs "Failed to initialize CWN
// library" to the registration error log and runs on unregistered.
// Problems are appended to the error log "error_log.txt" in the data
// directory.
//
// All members are static. Threads: the server's main thread only (start-up,
// admin requests, exit).
#ifndef VORDA_SERVER_APPREGISTRATION_H
#define VORDA_SERVER_APPREGISTRATION_H

#include <string>

#include "database/DataChangeNotifications.h"

class AppRegistration {
public:
    // Records the notification settings, then registers (or reconnects) the
    // database when registration is configured. True when nothing failed;
    // `anotherServerOnline` is set only when another server already serves
    // this repository.
    static bool startup(bool& anotherServerOnline);
    // Switches this server's facilities off in the directory server.
    static void shutdown();
    // Refreshes the base URL registered for this server.
    static void updateBaseURL();
    // Appends "<server time>: <text>" to the registration error log; nothing
    // when the file cannot be opened.
    static void logMessage(const std::string& text);

    static bool isHRVConfigured();
    // "<data dir>/<base name>.txt"
    static std::string fullFilename(const std::string& baseName);

    static bool currentErnEnabled;
    static DataChangeNotifications::DcnEnableState currentDcnState;
    static std::string currentDcnBrokerUri;
    static std::string currentDcnChannelName;

private:
    // Whether the directory-server client is initialised.
    static bool directoryConfigured;
};

#endif
