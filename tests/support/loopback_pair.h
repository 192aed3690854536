// Test support: both ends of one loopback TCP connection inside the test
// process: the server's accepted IPC end (for a VordadProtocol::Process under
// test) and a ProtocolClient talking to it.
//
// The pair owns the listening end and, until takeServerEnd(), the accepted
// end. Test-thread only.
#pragma once

#include "tests/support/protocol_client.h"

class IPC;

namespace vordatest {

class LoopbackPair {
public:
    LoopbackPair();
    ~LoopbackPair();
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    bool ok() const { return server_ != nullptr && client.isOpen(); }
    // The accepted end; the caller owns it from now on.
    IPC* takeServerEnd();
    IPC* serverEnd() const { return server_; }

    ProtocolClient client;

private:
    IPC* listening_ = nullptr;
    IPC* server_ = nullptr;
};

// Waits (bounded) until the end has bytes to read.
bool waitReadable(IPC* end, int timeoutMs);

}  // namespace vordatest
