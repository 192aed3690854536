// Test helpers: File and Cache requests through the protocol client, and a
// server whose database lets several clients connect.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/protocol_client.h"
#include "tests/support/vordad_fixture.h"

namespace filetest {

using vordatest::Arg;
using vordatest::Packet;
using vordatest::ProtocolClient;
using vordatest::Recv;
using vordatest::ServerOptions;
using vordatest::VordadServer;

constexpr int kPiece = 6144;

// Starts the server with a current data format (so that more than one
// client may connect) and any other stored options.
inline bool startServer(VordadServer& server, ServerOptions options = ServerOptions()) {
    options.storedOptions.emplace("dataFormatVersion", "9");
    return server.start(options);
}

inline bool connectClient(ProtocolClient& c, const VordadServer& server,
                          const std::string& user = "tester") {
    return c.open(server.port()) && c.connect(user, "testhost");
}

// The reply (or a default packet whose class is '0' when none came).
inline Packet request(ProtocolClient& c, char cls, char type, const std::vector<Arg>& args,
                      int timeoutMs = 5000) {
    Packet reply;
    if (!c.call(cls, type, args, reply, timeoutMs)) reply = Packet();
    return reply;
}

inline Packet openFile(ProtocolClient& c, const std::string& path, const std::string& mode,
                       int policy = 0, int levels = -1) {
    return request(c, 'F', 'O', {Arg::S(path), Arg::S(mode), Arg::I(levels), Arg::I(policy)});
}

inline Packet readPiece(ProtocolClient& c, int handle) {
    return request(c, 'F', 'R', {Arg::I(handle)});
}

inline Packet writeBytes(ProtocolClient& c, int handle, const std::string& bytes) {
    return request(c, 'F', 'W', {Arg::I(handle), Arg::D(bytes)});
}

inline Packet closeFile(ProtocolClient& c, int handle, const std::string& bytes = std::string()) {
    return request(c, 'F', 'C', {Arg::I(handle), Arg::D(bytes)});
}

inline Packet cacheRequest(ProtocolClient& c, char type, int nested) {
    return request(c, 'C', type, {Arg::I(nested)});
}

// The data argument of a piece reply.
inline std::string pieceOf(const Packet& p, size_t index) {
    return index < p.args.size() && p.args[index].kind == 'D' ? p.args[index].text : std::string();
}

// Reads a whole file by Open and Read pieces; every piece but the last must
// be full. Failure texts go to `failure`.
inline bool readWhole(ProtocolClient& c, const std::string& path, const std::string& mode,
                      int policy, std::string& content, std::string* failure = nullptr,
                      std::vector<size_t>* pieces = nullptr) {
    content.clear();
    Packet opened = openFile(c, path, mode, policy);
    if (!opened.isSuccess()) {
        if (failure) *failure = opened.failureText();
        return false;
    }
    int handle = static_cast<int>(opened.num(0));
    std::string piece = pieceOf(opened, 1);
    for (;;) {
        content += piece;
        if (pieces) pieces->push_back(piece.size());
        if (piece.size() < static_cast<size_t>(kPiece)) return true;
        Packet next = readPiece(c, handle);
        if (!next.isSuccess()) {
            if (failure) *failure = next.failureText();
            return false;
        }
        piece = pieceOf(next, 0);
    }
}

// Opens for writing, writes in chunks, closes; true when every reply was a
// success.
inline bool writeWhole(ProtocolClient& c, const std::string& path, const std::string& mode,
                       int policy, const std::string& content, int levels = -1,
                       size_t chunk = 1 << 20, std::string* failure = nullptr) {
    Packet opened = openFile(c, path, mode, policy, levels);
    if (!opened.isSuccess()) {
        if (failure) *failure = opened.failureText();
        return false;
    }
    int handle = static_cast<int>(opened.num(0));
    for (size_t at = 0; at < content.size(); at += chunk) {
        Packet w = writeBytes(c, handle, content.substr(at, chunk));
        if (!w.isSuccess()) {
            if (failure) *failure = w.failureText();
            return false;
        }
    }
    Packet closed = closeFile(c, handle);
    if (!closed.isSuccess() && failure) *failure = closed.failureText();
    return closed.isSuccess();
}

// Bytes that exercise every byte value, in a repeatable order.
inline std::string patternBytes(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

}  // namespace filetest
