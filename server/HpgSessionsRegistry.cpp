/*
 * Keeps one dated set of session names per instance and answers whether a session is still live. A
 * single stamp covers the whole set: registering or replacing restamps all sessions of the
 * instance together, while deregistering leaves the stamp alone. There is no sweep; an out-of-date
 * entry goes when a look-up reaches it, or is overwritten by the next registration.
 */
#include "server/HpgSessionsRegistry.h"

#include <cstdio>

#include "database/dbbasics.h"

namespace VordadProtocol {

namespace {
int now() { return static_cast<int>(time(nullptr)); }
}  // namespace

HpgSessionsRegistry& HpgSessionsRegistry::getRegistry() {
    static HpgSessionsRegistry* registry = new HpgSessionsRegistry;   // kept to exit
    return *registry;
}

int HpgSessionsRegistry::getTimeout() {
    std::string value;
    int seconds = 0;
    // sscanf reads only the leading number, so "90s" gives 90.
    if (!getOptionValue("tomcatTimeout", value) || sscanf(value.c_str(), "%d", &seconds) != 1)
        return 600;
    return seconds;
}

// The comparison is strict: stamped at 1000 with a time-out of 600, an entry is still live at 1600
// and expired at 1601. The unsigned sum wraps instead of overflowing a signed int.
bool HpgSessionsRegistry::expired(const DatedSessionsList& entry, int timeout, int at) {
    // Signed 32-bit seconds, as the registration time is kept.
    return timeout != 0 &&
           static_cast<int>(static_cast<unsigned>(entry.registrationTime) +
                            static_cast<unsigned>(timeout)) < at;
}

void HpgSessionsRegistry::registerSession(const std::string& instance,
                                          const std::string& session) {
    const int at = now();
    const int timeout = getTimeout();
    auto it = instances_.find(instance);
    // Registration treats any time-out that is not above 0 as no expiry.
    if (it != instances_.end() && (timeout <= 0 || !expired(it->second, timeout, at))) {
        it->second.sessions.insert(session);
        it->second.registrationTime = at;
        return;
    }
    // A new or expired entry starts over with this one session; keeping the old set would bring
    // its expired sessions back to life under the new stamp.
    DatedSessionsList& entry = instances_[instance];
    entry.registrationTime = at;
    entry.sessions = {session};
}

void HpgSessionsRegistry::replaceSessionsList(const std::string& instance,
                                              const std::set<std::string>& sessions) {
    DatedSessionsList& entry = instances_[instance];
    entry.registrationTime = now();
    entry.sessions = sessions;
}

void HpgSessionsRegistry::removeSessionsList(const std::string& instance) {
    instances_.erase(instance);
}

void HpgSessionsRegistry::deregisterSession(const std::string& instance,
                                            const std::string& session) {
    auto it = instances_.find(instance);
    if (it != instances_.end()) it->second.sessions.erase(session);
}

bool HpgSessionsRegistry::sessionIsRegisteredForInstance(const std::string& session,
                                                         const std::string& instance) {
    auto it = instances_.find(instance);
    if (it == instances_.end()) return false;
    if (expired(it->second, getTimeout(), now())) {
        instances_.erase(it);
        return false;
    }
    return it->second.sessions.count(session) != 0;
}

bool HpgSessionsRegistry::sessionIsRegistered(const std::string& session) {
    const int timeout = getTimeout();
    const int at = now();
    for (auto it = instances_.begin(); it != instances_.end();) {
        if (expired(it->second, timeout, at)) {
            // erase returns the next position; the erased iterator could not be advanced.
            it = instances_.erase(it);
            continue;
        }
        // The first hit ends the walk, so expired entries behind it stay for a later look-up.
        if (it->second.sessions.count(session)) return true;
        ++it;
    }
    return false;
}

}  // namespace VordadProtocol
