// The live browser sessions of each web-access server instance.
//
// Each instance refreshes its whole session list with the admin request
// RegisterSessions; a session lock also registers its session. An instance
// that has not registered within the time-out (stored option
// "tomcatTimeout", seconds, 600 when absent or not a number, 0 = never)
// counts as gone with all its sessions; look-ups erase such entries and never
// refresh an entry. Nothing is kept on disk.
//
// One process-wide registry (getRegistry), used from the main thread only.
#ifndef VORDA_SERVER_HPGSESSIONSREGISTRY_H
#define VORDA_SERVER_HPGSESSIONSREGISTRY_H

#include <ctime>
#include <map>
#include <set>
#include <string>

namespace VordadProtocol {

class HpgSessionsRegistry {
public:
    struct DatedSessionsList {
        int registrationTime = 0;            // time(), seconds
        std::set<std::string> sessions;
    };

    static HpgSessionsRegistry& getRegistry();
    static int getTimeout();

    void registerSession(const std::string& instance, const std::string& session);
    void replaceSessionsList(const std::string& instance, const std::set<std::string>& sessions);
    void removeSessionsList(const std::string& instance);
    void deregisterSession(const std::string& instance, const std::string& session);
    bool sessionIsRegisteredForInstance(const std::string& session, const std::string& instance);
    bool sessionIsRegistered(const std::string& session);

private:
    HpgSessionsRegistry() = default;
    // Whether a look-up finds the entry expired at `now`.
    static bool expired(const DatedSessionsList& entry, int timeout, int now);

    std::map<std::string, DatedSessionsList> instances_;
};

}  // namespace VordadProtocol

#endif
