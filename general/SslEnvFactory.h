// SSL::SslEnvFactory: holder of the process's TLS environments.
//
// Only the seam the IPC layer needs is here: a connection end made with a
// factory that is not initialised (or with none) is a plain TCP end. The TLS
// configuration fills the rest of this class.
// Threads: main thread only.
#ifndef VORDA_GENERAL_SSLENVFACTORY_H
#define VORDA_GENERAL_SSLENVFACTORY_H

namespace SSL {

class SslEnvFactory {
public:
    // True once the TLS environments are set up; new connection ends made
    // with this factory are then wrapped in TLS.
    bool isInitialised() const { return initialised; }

protected:
    bool initialised = false;
};

}  // namespace SSL

#endif
