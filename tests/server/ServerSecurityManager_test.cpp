// Server security's answers while the security service is switched off or
// cannot be reached: checks must let everything through when off, and must
// never let anything through unchecked when on.
#include "server/ServerSecurityManager.h"

#include <string>

#include <gtest/gtest.h>

#include "database/dbbasics.h"
#include "server/vordad.h"

using ServerSecurity::ServerSecurityManager;
using VordadProtocol::Process;

namespace {

// Checks the security manager's answers with security switched off, switched on without a
// reachable service, and switched on for the service's own connection. The kHooks table brings the
// checks under one signature, so the same loops can run over all of them. The manager is a shared
// instance that reads its switch from the stored settings at each question, which lets a test turn
// security on halfway through. The settings are therefore cleared before and after each test. The
// last tests cover the renaming hooks and the states of a connection whose check is undecided.
class SecurityTest : public ::testing::Test {
protected:
    void SetUp() override { VordadProtocol::settings.clear(); }
    void TearDown() override { VordadProtocol::settings.clear(); }
    ServerSecurityManager* manager = ServerSecurityManager::getInstance();
};

TEST_F(SecurityTest, OnlyTheExactWordTrueSwitchesSecurityOn) {
    const struct {
        const char* value;
        bool on;
    } cases[] = {{nullptr, false}, {"true", false}, {"TRUE", false}, {"True ", false},
                 {"False", false}, {"True", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        VordadProtocol::settings.clear();
        if (c.value) VordadProtocol::settings["serverSecurityEnable"] = c.value;
        EXPECT_EQ(manager->isServerSecurityEnabled(), c.on);
    }
}

TEST_F(SecurityTest, BrokerUriFromTheStoredSettings) {
    const std::string tail = "?socket.tcpNoDelay=true&wireFormat.maxInactivityDuration=0";
    // Nothing is stored yet, so host and port are both defaults. The settings then build up: the
    // port changes alone first, and it stays 7000 when the host is added.
    EXPECT_EQ(manager->getBrokerUri(), "tcp://127.0.0.1:61616" + tail);
    VordadProtocol::settings["serverSecurityBrokerPort"] = "7000";
    EXPECT_EQ(manager->getBrokerUri(), "tcp://127.0.0.1:7000" + tail);
    VordadProtocol::settings["serverSecurityBrokerHost"] = "broker.example";
    EXPECT_EQ(manager->getBrokerUri(), "tcp://broker.example:7000" + tail);
}

// Every check hook, as the server core calls it; true when it let the
// operation go on, with its message.
struct Hook {
    // Serves as the trace label and also picks out identifyUser in the refusal test, so the two
    // strings must stay the same.
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture anything; the manager, the
    // connection and the place for the message all come in as arguments.
    bool (*call)(ServerSecurityManager*, Process*, char*&);
};
const Hook kHooks[] = {
    {"identifyUser",
     [](ServerSecurityManager* m, Process* p, char*&) { return m->identifyUser(p, "u", "pw", false); }},
    {"signHrvUsers", [](ServerSecurityManager* m, Process* p, char*& t) { return m->signHrvUsers(p, t); }},
    {"saveHrvUser",
     [](ServerSecurityManager* m, Process* p, char*& t) { return m->saveHrvUser(p, "a", "b", "c", t); }},
    {"checkFileOpenRequest",
     [](ServerSecurityManager* m, Process* p, char*& t) {
         return m->checkFileOpenRequest(p, "/x", "r", cachePolicyPlain, t);
     }},
    {"checkFileLockRequest",
     [](ServerSecurityManager* m, Process* p, char*& t) { return m->checkFileLockRequest(p, "/x", t); }},
    {"verifyCommand",
     [](ServerSecurityManager* m, Process* p, char*& t) { return m->verifyCommand(p, nullptr, t); }},
    {"checkModuleIxModifyFinalize",
     [](ServerSecurityManager* m, Process* p, char*& t) { return m->checkModuleIxModifyFinalize(p, 3, t); }},
    {"checkUserFileModifyFinalize",
     [](ServerSecurityManager* m, Process* p, char*& t) { return m->checkUserFileModifyFinalize(p, 3, t); }},
    {"checkArchive", [](ServerSecurityManager* m, Process* p, char*& t) { return m->checkArchive(p, t); }},
};

TEST_F(SecurityTest, ChecksPassWhenOffAndForTheServicesOwnConnection) {
    Process ordinary(nullptr), service(nullptr);
    // With this key kind the connection counts as the security service's own. It must pass even
    // while security is on.
    service.keyKind = 1;
    for (const Hook& h : kHooks) {
        SCOPED_TRACE(h.name);
        char* message = nullptr;
        EXPECT_TRUE(h.call(manager, &ordinary, message));
        EXPECT_EQ(message, nullptr);
    }
    // Only the switch changes here, and no service is running. The second loop passes because of
    // the connection's kind, not because something granted the checks.
    VordadProtocol::settings["serverSecurityEnable"] = "True";
    for (const Hook& h : kHooks) {
        SCOPED_TRACE(h.name);
        char* message = nullptr;
        EXPECT_TRUE(h.call(manager, &service, message));
        EXPECT_EQ(message, nullptr);
    }
}

TEST_F(SecurityTest, ChecksAreRefusedWhenTheServiceCannotBeReached) {
    VordadProtocol::settings["serverSecurityEnable"] = "True";
    Process ordinary(nullptr);
    // Set before the hooks run, so that the check after each call can tell a refusal from a parked
    // connection, whose state would have changed.
    ordinary.state = VordadProtocol::PROC_RUNNING;
    // Confirms the premise of the test: the service really cannot be reached, so the refusals
    // below do not come from a decision it made.
    EXPECT_FALSE(manager->init());
    for (const Hook& h : kHooks) {
        SCOPED_TRACE(h.name);
        char* message = nullptr;
        EXPECT_FALSE(h.call(manager, &ordinary, message));
        // Refused, not parked: the connection keeps running and (but for a
        // login, which has its own text) is told why.
        EXPECT_EQ(ordinary.state, VordadProtocol::PROC_RUNNING);
        // The lambda for identifyUser does not pass the message on, so it stays null there and
        // cannot be compared.
        if (std::string(h.name) != "identifyUser") {
            ASSERT_NE(message, nullptr);
            EXPECT_STREQ(message, "Access denied");
        }
    }
}

TEST_F(SecurityTest, RenamingHooksChangeNothingWithoutTheService) {
    Process service(nullptr);
    service.keyKind = 1;
    VordadProtocol::settings["serverSecurityEnable"] = "True";
    // A writable array, because the hooks take char pointers by reference and could point them at
    // another name.
    char path[] = "/m.ix";
    char* name = path;
    char* lockFile = path;
    int policy = 1;
    EXPECT_FALSE(manager->updatePathWithBackupFilename(&service, "r", policy, name));
    EXPECT_FALSE(manager->updateFileLockNamesWithBackups(&service, false, name, 1));
    EXPECT_FALSE(manager->updateModLockNamesWithBackups(&service, 0, name, lockFile, 1));
    // Compares addresses, not text: the pointer must still be the one handed in. The policy is
    // passed by reference too and must stay 1.
    EXPECT_EQ(name, path);
    EXPECT_EQ(lockFile, path);
    EXPECT_EQ(policy, 1);
}

TEST_F(SecurityTest, ParkedAndDecidedStates) {
    Process p(nullptr);
    p.state = VordadProtocol::PROC_WAIT_INPUT;
    // False tells the caller not to go on yet. The pending check parks the connection, and the
    // deferral kind records what it is waiting for.
    EXPECT_FALSE(manager->afterAccessCheck(&p, ServerSecurity::CheckPending));
    EXPECT_EQ(p.state, VordadProtocol::PROC_WAIT_OUTPUT);
    EXPECT_EQ(p.deferralKind, VordadProtocol::DEFER_SECURITY);
    // The same connection is decided now, so both the state and the deferral kind set by the
    // pending check must be undone.
    EXPECT_TRUE(manager->afterAccessCheck(&p, ServerSecurity::CheckGranted));
    EXPECT_EQ(p.state, VordadProtocol::PROC_RUNNING);
    EXPECT_EQ(p.deferralKind, VordadProtocol::DEFER_NONE);
    EXPECT_STREQ(ServerSecurityManager::getErrorMessage(ServerSecurity::CheckDenied), "Access denied");
    // A pending check has no error text, since nothing has been refused yet.
    EXPECT_EQ(ServerSecurityManager::getErrorMessage(ServerSecurity::CheckPending), nullptr);
}

}  // namespace
