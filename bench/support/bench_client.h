// Benchmark support: a lean client connection of the packet protocol.
//
// It talks through the project's own transport (general/ipc) and codec
// (database/protocol), as the test client does, but leaves packets as codec
// packets instead of copying them into plain values, so that the client adds
// as little as it can to what is measured. It numbers its packets the way a
// real client does: each request takes the next send number and acknowledges
// everything received so far.
//
// Ownership: request packets stay the caller's (a request may be sent again
// with new numbers); received packets belong to the caller, who destroys
// them with dbp_destroyPacket. Result texts are static or interned codec and
// transport texts. Every wait is bounded. One thread per process: the codec
// and the interned-string table are not thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "database/protocol.h"

class IPC;

namespace vordabench {

using VordadProtocol::dbp_packet;

// Builders of the requests the benchmark sends (owned by the caller).
dbp_packet* makeGetOption(const char* name);
dbp_packet* makeConnect(const char* user, const char* host);
dbp_packet* makeFileOpen(const char* path, const char* mode, int levels, int cachePolicy);
dbp_packet* makeFileRead(int handle);
dbp_packet* makeFileStream(const char* path, const char* mode, int levels, int cachePolicy);
// The bytes are copied into the packet.
dbp_packet* makeFileWrite(int handle, const std::string& bytes);
dbp_packet* makeFileClose(int handle);
dbp_packet* makeCacheClose(bool nested);

bool isSuccess(const dbp_packet* p);
// What a reply says: "" for a success, else the failure text or a
// description of the unexpected packet.
std::string replyProblem(const dbp_packet* p);
// Argument n as an integer, 0 when it is none.
int32_t integerArg(const dbp_packet* p, unsigned n);
// Length of data argument n, -1 when it is none.
int dataLength(const dbp_packet* p, unsigned n);

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens the TCP stream to 127.0.0.1:port; an error text or null.
    const char* open(int port);
    void close();
    bool isOpen() const { return ipc_ != nullptr; }
    int fd() const;

    // Sends the packet under this connection's numbers (it stays the
    // caller's); an error text or null.
    const char* send(dbp_packet* request);
    // One packet when a whole one has arrived, else null; *error is set for
    // a failure (a closed stream, a bad packet) and null otherwise. Never
    // waits.
    dbp_packet* tryReceive(const char** error);
    // Waits at most timeoutMs for one packet; null with *error set otherwise.
    dbp_packet* receive(int timeoutMs, const char** error);
    // send + receive.
    dbp_packet* call(dbp_packet* request, int timeoutMs, const char** error);
    // The Connect request; on success the connection takes its id. "" on
    // success, else what went wrong.
    std::string connect(const char* user = "bench", const char* host = "benchhost");

    // Sends the request, then reads the reply's bytes straight from the
    // socket without decoding them: the exact bytes the server sent. The
    // connection's numbers follow the reply. Empty on failure.
    std::string recordReply(dbp_packet* request, int timeoutMs);

    int connId() const { return connId_; }

private:
    void received(const dbp_packet* p);

    IPC* ipc_ = nullptr;
    int connId_ = -1;
    int nextSend_ = 0;
    int expectedReceive_ = 0;
};

}  // namespace vordabench
