// Server-side security: the one object through which the server core asks
// the outside security service whether a connection's user may log in, open
// or lock a file, run a relational query or archive.
//
// Server security is on while the stored option "serverSecurityEnable" is
// exactly "True"; every hook reads it on each call. While it is off (the
// default), and for the security service's own connections (key kind 1),
// every check lets its operation proceed at once, the renaming hooks change
// nothing and the notification hooks record nothing. While it is on and the
// manager is not connected to the broker, a check first tries to connect;
// when that fails the check is refused with "Access denied".
//
// Check hooks answer in three ways: true (go on now); false with a message
// (refused); false without a message (the connection is parked in
// PROC_WAIT_OUTPUT with deferral kind 6 and its request runs again later).
// A message is either the shared text "Access denied" (never released) or an
// interned text the caller releases.
//
// Threads: every operation runs on the server's main thread.
#ifndef VORDA_SERVER_SERVERSECURITYMANAGER_H
#define VORDA_SERVER_SERVERSECURITYMANAGER_H

#include <string>

#include "database/dbfile.h"

namespace VordadProtocol {
class Process;
}
namespace relationaldb {
class Command;
}

namespace ServerSecurity {

// The outcome of one access check.
enum CheckResult { CheckDenied = 0, CheckGranted = 1, CheckPending = 2 };

class ServerSecurityManager;

// Acts on the answers that the broker threads queued; the main loop runs it
// on every pass while server security is on.
class ServerSecurityProcessor {
public:
    explicit ServerSecurityProcessor(ServerSecurityManager& manager) : manager_(manager) {}
    virtual ~ServerSecurityProcessor() = default;
    // Takes every queued message and acts on it.
    virtual void processAllMessages();

private:
    ServerSecurityManager& manager_;
};

// Rights granted by the security service, dropped after a time-out.
class ServerSecurityCacheTimed {
public:
    explicit ServerSecurityCacheTimed(int timeoutSeconds) : timeout_(timeoutSeconds) {}
    int timeout() const { return timeout_; }
    // Drops cached rights older than the time-out.
    void clearExpiredItems();

private:
    int timeout_;
};

class ServerSecurityManager {
public:
    // The process-wide manager, made on first use.
    static ServerSecurityManager* getInstance();

    static const char backupExtension[];   // ".orig"

    bool isServerSecurityEnabled() const;
    // "tcp://<host>:<port>?..." from the stored broker settings.
    std::string getBrokerUri() const;
    // Connects to the broker when server security is on; the result is
    // whether the manager is connected.
    bool init();
    void dispose();
    bool isInitialised() const { return initialised_; }
    ServerSecurityProcessor* getMessageProcessor() { return processor_; }
    ServerSecurityCacheTimed* getCache() { return &cache_; }

    // The protocol shared by the check hooks.
    // True when the hook must return `answer` at once (security off, a
    // service connection, or not connected and connecting failed).
    bool beforeAccessCheck(VordadProtocol::Process* connection, bool& answer);
    // Sets the connection's state for the result; true when granted.
    bool afterAccessCheck(VordadProtocol::Process* connection, const CheckResult& result);
    // "Access denied" for a refusal, else null.
    static char* getErrorMessage(const CheckResult& result);

    // Hooks of the server core.
    void notifyKillProcess(VordadProtocol::Process* connection);
    bool identifyUser(VordadProtocol::Process* connection, std::string user,
                      std::string password, bool byUsername);
    bool signHrvUsers(VordadProtocol::Process* connection, char*& message);
    bool saveHrvUser(VordadProtocol::Process* connection, std::string userName,
                     std::string userId, std::string attributes, char*& message);
    bool checkFileOpenRequest(VordadProtocol::Process* connection, std::string path,
                              std::string mode, const cachePolicy& policy, char*& message);
    bool updatePathWithBackupFilename(VordadProtocol::Process* connection, std::string mode,
                                      int& policy, char*& path);
    bool checkModuleIxModifyBegin(VordadProtocol::Process* connection, std::string path,
                                  std::string mode, int handle, cachePolicy policy);
    bool checkUserFileModifyBegin(VordadProtocol::Process* connection, std::string path,
                                  std::string mode, int handle, cachePolicy policy);
    bool checkModuleIxModifyFinalize(VordadProtocol::Process* connection, int handle,
                                     char*& message);
    bool checkUserFileModifyFinalize(VordadProtocol::Process* connection, int handle,
                                     char*& message);
    bool checkFileLockRequest(VordadProtocol::Process* connection, std::string name,
                              char*& message);
    bool updateFileLockNamesWithBackups(VordadProtocol::Process* connection, bool release,
                                        char*& name, int exclusive);
    void notifyFileLock(VordadProtocol::Process* connection, bool release, char* name,
                        int exclusive);
    bool verifyCommand(VordadProtocol::Process* connection, relationaldb::Command* command,
                       char*& message);
    void notifyCacheFileRoll(const std::string& lockName);
    bool updateModLockNamesWithBackups(VordadProtocol::Process* connection, int releasing,
                                       char*& serverLockName, char*& lockFilePath, int mode);
    void notifyModLock(VordadProtocol::Process* connection, int releasing,
                       char* serverLockName);
    bool checkArchive(VordadProtocol::Process* connection, char*& message);

    ~ServerSecurityManager();
    ServerSecurityManager(const ServerSecurityManager&) = delete;
    ServerSecurityManager& operator=(const ServerSecurityManager&) = delete;

private:
    ServerSecurityManager();
    // A check hook whose decision needs the connected service; with the
    // service not reachable it is refused.
    bool refuseUnchecked(VordadProtocol::Process* connection, char*& message);

    ServerSecurityProcessor* processor_ = nullptr;
    ServerSecurityCacheTimed cache_;
    bool initialised_ = false;
};

}  // namespace ServerSecurity

#endif
