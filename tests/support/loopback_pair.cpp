// Test support: an in-process loopback connection.
#include "tests/support/loopback_pair.h"

#include <poll.h>

#include "general/ipc.h"
#include "tests/support/vordad_fixture.h"

namespace vordatest {

// Connects a client and an accepted server end inside one process: it listens on a free port,
// opens the client, then accepts. A failing step returns early and leaves server_ null, so ok()
// reports false.
LoopbackPair::LoopbackPair() {
    int port = freeLoopbackPort();
    if (ipcServerSocket(nullptr, static_cast<unsigned short>(port), &listening_, true) || !listening_)
        return;
    if (!client.open(port)) return;
    if (ipcAccept(listening_)) return;
    server_ = ipcGetServerClient(listening_);
}

LoopbackPair::~LoopbackPair() {
    client.close();
    ipcDelete(server_);
    ipcDelete(listening_);
}

IPC* LoopbackPair::takeServerEnd() {
    IPC* end = server_;
    // Forgetting the pointer keeps the destructor from deleting what the caller now owns.
    server_ = nullptr;
    return end;
}

bool waitReadable(IPC* end, int timeoutMs) {
    pollfd entry{ipcGetSocket(end, nullptr), POLLIN, 0};
    if (entry.fd < 0) return false;
    return poll(&entry, 1, timeoutMs) > 0;
}

}  // namespace vordatest
