// PlainSocket: ISocket over a connected or listening socket descriptor.
//
// The object owns the descriptor from construction and closes it when it is
// destroyed. Sends block until every byte is taken, but give up when none is
// taken for SOCKET_SEND_PROGRESS_TIMEOUT seconds; receives (and peeks, which
// leave the bytes queued) wait with poll for at most the given time-out. A send on a closed stream fails with EPIPE
// (never a SIGPIPE).
// Threads: one thread uses a socket at a time.
#ifndef VORDA_GENERAL_PLAINSOCKET_H
#define VORDA_GENERAL_PLAINSOCKET_H

#include <string>

#include "general/ISocket.h"

class PlainSocket : public ISocket {
public:
    // Takes the descriptor over; nothing else happens.
    explicit PlainSocket(int descriptor);
    ~PlainSocket() override;
    PlainSocket(const PlainSocket&) = delete;
    PlainSocket& operator=(const PlainSocket&) = delete;

    void initialize() override;
    int send(const unsigned char* data, int length, int& error) override;
    int recv(unsigned char* buffer, int length, int& error, int timeoutMs) override;
    int getRawSocket() const override;
    int close() override;
    bool isDataAvailable(int timeoutMs) override;
    std::string getTextualDescription() const override;
    bool canPeek() const override;
    int peek(unsigned char* buffer, int length, int& error, int timeoutMs) override;

private:
    // recv() and peek(): one receive with the given flags after the wait.
    int receive(unsigned char* buffer, int length, int& error, int timeoutMs, int flags, const char* name);

    int descriptor;
};

#endif
