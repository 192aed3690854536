/*
 * Answers the server core's security hooks while no broker connection exists. The hooks that
 * decide something all go through refuseUnchecked, which lets beforeAccessCheck settle the answer:
 * yes when security is off or the connection has key kind 1, otherwise an attempt to connect
 * through init, which fails and turns into a refusal. The renaming and modify-begin hooks return
 * false and change nothing, and the notification hooks are empty. The option is read afresh on
 * each call, so a changed setting takes effect at the next check.
 */
#include "server/ServerSecurityManager.h"

#include "database/dbbasics.h"
#include "general/debug.h"
#include "server/vordad.h"

namespace ServerSecurity {

namespace {

const char kTrue[] = "True";
// A writable array, because the hooks hand messages out through a char*&, which could not take a
// const text.
char kAccessDenied[] = "Access denied";

std::string optionOr(const char* name, const char* fallback) {
    std::string value;
    VordadProtocol::getOptionValue(name, value);
    // An option stored as empty text counts as absent, so the broker address keeps a host and a
    // port in either case.
    return value.empty() ? std::string(fallback) : value;
}

}  // namespace

const char ServerSecurityManager::backupExtension[] = ".orig";

void ServerSecurityProcessor::processAllMessages() {
    // Messages are queued only by the broker consumer, which exists only while
    // the manager is connected; nothing is queued otherwise.
    (void)manager_;
}

void ServerSecurityCacheTimed::clearExpiredItems() {}

ServerSecurityManager* ServerSecurityManager::getInstance() {
    // Built on the first call and destroyed at normal exit, when the destructor also deletes the
    // processor.
    static ServerSecurityManager manager;
    return &manager;
}

ServerSecurityManager::ServerSecurityManager() : cache_(30) {
    // The processor's constructor only stores the reference, so it may be given the manager before
    // the manager is fully built.
    processor_ = new ServerSecurityProcessor(*this);
}

ServerSecurityManager::~ServerSecurityManager() {
    dispose();
    delete processor_;
}

bool ServerSecurityManager::isServerSecurityEnabled() const {
    // The main loop asks on every pass: look the option up without making
    // a key or a copy of the value each time.
    static const std::string kName("serverSecurityEnable");
    // find leaves the settings unchanged when the option is absent, where operator[] would add an
    // empty one. The match is exact: "true" or "1" leave security off.
    const auto it = VordadProtocol::settings.find(kName);
    return it != VordadProtocol::settings.end() && it->second == kTrue;
}

std::string ServerSecurityManager::getBrokerUri() const {
    return "tcp://" + optionOr("serverSecurityBrokerHost", "127.0.0.1") + ":" +
           optionOr("serverSecurityBrokerPort", "61616") +
           "?socket.tcpNoDelay=true&wireFormat.maxInactivityDuration=0";
}

bool ServerSecurityManager::init() {
    // Switched off is not a failure, so it returns without a log line.
    if (!isServerSecurityEnabled()) return false;
    // This server has no broker client to reach the security service with,
    // so the manager cannot connect; every check is then refused.
    initialised_ = false;
    // Since initialised_ stays false, each later check comes back here and tries again, and each
    // attempt logs this line.
    Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways,
                                       "ServerSecurityManager couldn't be initialized.");
    return initialised_;
}

void ServerSecurityManager::dispose() { initialised_ = false; }

// The return value says whether `answer` is final. On false, `answer` is left as it was and the
// caller has to get a decision by other means.
bool ServerSecurityManager::beforeAccessCheck(VordadProtocol::Process* connection, bool& answer) {
    // A null connection gets no exemption while security is on; it goes on to the connection test
    // like an ordinary one.
    if (!isServerSecurityEnabled() || (connection && connection->keyKind == 1)) {
        answer = true;
        return true;
    }
    if (initialised_ || init()) return false;
    answer = false;
    return true;
}

bool ServerSecurityManager::afterAccessCheck(VordadProtocol::Process* connection,
                                             const CheckResult& result) {
    // Without a connection there is nothing to park, so a pending result counts as not granted.
    if (!connection) return result == CheckGranted;
    if (result == CheckPending) {
        connection->state = VordadProtocol::PROC_WAIT_OUTPUT;
        connection->deferralKind = VordadProtocol::DEFER_SECURITY;
        return false;
    }
    // Granted and denied both end a wait: a connection parked by an earlier pending result runs
    // again, and its deferral kind is cleared so that it no longer looks parked.
    connection->state = VordadProtocol::PROC_RUNNING;
    connection->deferralKind = VordadProtocol::DEFER_NONE;
    return result == CheckGranted;
}

char* ServerSecurityManager::getErrorMessage(const CheckResult& result) {
    // Pending gives null on purpose: false without a message is how a caller tells a parked
    // request from a refused one.
    return result == CheckDenied ? kAccessDenied : nullptr;
}

bool ServerSecurityManager::refuseUnchecked(VordadProtocol::Process* connection, char*& message) {
    bool answer = false;
    if (beforeAccessCheck(connection, answer)) {
        // The message is written in either case, so a grant also clears whatever the caller's
        // variable held before.
        message = answer ? nullptr : getErrorMessage(CheckDenied);
        return answer;
    }
    // Connected: the service decides. Until the service's checks exist in
    // this server, nothing is granted without them.
    const CheckResult denied = CheckDenied;
    // Called for its effect on the connection's state; the result is already known to be a
    // refusal.
    afterAccessCheck(connection, denied);
    message = getErrorMessage(denied);
    return false;
}

void ServerSecurityManager::notifyKillProcess(VordadProtocol::Process*) {
    // The manager keeps no entries for connections while it is not connected.
}

bool ServerSecurityManager::identifyUser(VordadProtocol::Process* connection, std::string,
                                         std::string, bool) {
    // This hook has no message parameter, so the refusal text is dropped and the caller sees only
    // the bool.
    char* message = nullptr;
    return refuseUnchecked(connection, message);
}

bool ServerSecurityManager::signHrvUsers(VordadProtocol::Process* connection, char*& message) {
    return refuseUnchecked(connection, message);
}

bool ServerSecurityManager::saveHrvUser(VordadProtocol::Process* connection, std::string,
                                        std::string, std::string, char*& message) {
    return refuseUnchecked(connection, message);
}

bool ServerSecurityManager::checkFileOpenRequest(VordadProtocol::Process* connection,
                                                 std::string, std::string, const cachePolicy&,
                                                 char*& message) {
    return refuseUnchecked(connection, message);
}

// The false result comes with `path` and `policy` untouched, so the caller goes on with the values
// it passed in.
bool ServerSecurityManager::updatePathWithBackupFilename(VordadProtocol::Process*, std::string,
                                                         int&, char*&) {
    // Redirection to backup copies applies only to files under a pending
    // check, which needs the connected service.
    return false;
}

// Unlike the finalize hooks, the two begin hooks neither read the option nor touch the
// connection's state; a refusal can come only at the finalize step.
bool ServerSecurityManager::checkModuleIxModifyBegin(VordadProtocol::Process*, std::string,
                                                     std::string, int, cachePolicy) {
    return false;
}

bool ServerSecurityManager::checkUserFileModifyBegin(VordadProtocol::Process*, std::string,
                                                     std::string, int, cachePolicy) {
    return false;
}

bool ServerSecurityManager::checkModuleIxModifyFinalize(VordadProtocol::Process* connection, int,
                                                        char*& message) {
    return refuseUnchecked(connection, message);
}

bool ServerSecurityManager::checkUserFileModifyFinalize(VordadProtocol::Process* connection, int,
                                                        char*& message) {
    return refuseUnchecked(connection, message);
}

bool ServerSecurityManager::checkFileLockRequest(VordadProtocol::Process* connection, std::string,
                                                 char*& message) {
    return refuseUnchecked(connection, message);
}

// Lock names stay as the caller passed them, so the claim and the later release use the same name.
bool ServerSecurityManager::updateFileLockNamesWithBackups(VordadProtocol::Process*, bool, char*&,
                                                           int) {
    return false;
}

void ServerSecurityManager::notifyFileLock(VordadProtocol::Process*, bool, char*, int) {}

bool ServerSecurityManager::verifyCommand(VordadProtocol::Process* connection,
                                          relationaldb::Command*, char*& message) {
    return refuseUnchecked(connection, message);
}

void ServerSecurityManager::notifyCacheFileRoll(const std::string&) {}

bool ServerSecurityManager::updateModLockNamesWithBackups(VordadProtocol::Process*, int, char*&,
                                                          char*&, int) {
    return false;
}

void ServerSecurityManager::notifyModLock(VordadProtocol::Process*, int, char*) {}

bool ServerSecurityManager::checkArchive(VordadProtocol::Process* connection, char*& message) {
    return refuseUnchecked(connection, message);
}

}  // namespace ServerSecurity
