// Test helpers of the transport and codec tests: a real TCP connection over
// 127.0.0.1 made of IPC ends (the listening end, a client end and the
// server's accepted end), on which tests write raw bytes or use the codec;
// and a capture of the process logger's lines into a temporary file.
// Everything is released by the destructors. Test-thread only.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "general/debug.h"
#include "general/ipc.h"

namespace vordatest {

class LoopbackPair {
public:
    LoopbackPair() {
        const char* text = ipcServerSocket(nullptr, 0, &listener, true);
        EXPECT_EQ(text, nullptr) << text;
        if (listener == nullptr) return;
        struct sockaddr_in address;
        socklen_t size = sizeof address;
        getsockname(listener->sd(), reinterpret_cast<struct sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        text = ipcClientSocket(nullptr, static_cast<unsigned short>(port), "127.0.0.1", &client);
        EXPECT_EQ(text, nullptr) << text;
        text = ipcAccept(listener);
        EXPECT_EQ(text, nullptr) << text;
        server = ipcGetServerClient(listener);
    }
    ~LoopbackPair() {
        ipcDelete(server);
        ipcDelete(client);
        ipcDelete(listener);
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    bool ok() const { return listener && client && server; }

    // Writes raw bytes from the client side.
    bool sendRaw(const std::string& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(client->sd(), bytes.data() + done, bytes.size() - done, 0);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Waits (bounded) until the server end has input.
    bool serverReadable(int timeoutMs = 5000) const {
        struct pollfd entry = {server->sd_client(), POLLIN, 0};
        return ::poll(&entry, 1, timeoutMs) > 0;
    }

    IPC* listener = nullptr;
    IPC* client = nullptr;
    IPC* server = nullptr;
    int port = 0;
};

// Sends the process logger's lines at `level` to a file for the life of the
// object, then back to standard error at level 0.
class LogCapture {
public:
    explicit LogCapture(unsigned level) {
        path = testing::TempDir() + "ipc_log_" + std::to_string(getpid()) + "_" +
               std::to_string(++counter()) + ".log";
        unlink(path.c_str());
        Debug::Logger::getLogger().start(path.c_str(), level);
    }
    ~LogCapture() {
        Debug::Logger::getLogger().start(nullptr, 0);
        unlink(path.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::string path;
};

}  // namespace vordatest
