// Benchmark support: the reference servers every vordad figure is set
// against, each run in a child process of its own on a loopback port the
// kernel picks.
//
// EchoServer is the least a poll-based request/reply server can do with the
// same traffic: one thread, one poll loop, every connection non-blocking; it
// frames each complete request packet and answers it with one fixed reply
// (bytes recorded from vordad), without decoding anything further.
// RawSource writes one block of bytes to each connection and closes it: the
// loopback TCP copy with no protocol at all.
//
// The objects own their child processes and end them by pid (stop() or the
// destructor). Main thread only.
#pragma once

#include <cstddef>
#include <string>

#include "bench/support/child_process.h"

namespace vordabench {

// Length of the first complete packet in data: its header line and all the
// arguments it declares. 0 while the bytes end before the packet does; -1
// when they cannot be the start of a packet.
long framedPacketLength(const char* data, size_t size);

// A listening loopback socket on a free port; -1 on failure.
int listenLoopback(int* port);

class EchoServer {
public:
    // Starts answering every request with `reply`; false when it cannot.
    bool start(const std::string& reply);
    void stop() { child_.stop(); }
    int port() const { return port_; }

private:
    ChildProcess child_;
    int port_ = 0;
};

class RawSource {
public:
    // Starts sending `bytes` to every connection, in writes of `chunk` bytes.
    bool start(const std::string& bytes, size_t chunk);
    void stop() { child_.stop(); }
    int port() const { return port_; }

private:
    ChildProcess child_;
    int port_ = 0;
};

}  // namespace vordabench
