// ISocket: the byte-stream interface a connection end (IPC, general/ipc.h)
// talks through, whether the stream is a plain descriptor (PlainSocket) or a
// TLS connection that owns a PlainSocket underneath.
//
// Results follow the system calls: a byte count, 0 for a closed stream, or -1
// with the error number in `error`; nothing throws except initialize() of a
// TLS socket. A socket owns its descriptor and closes it when destroyed.
// Threads: one thread uses a socket at a time; nothing here is locked.
#ifndef VORDA_GENERAL_ISOCKET_H
#define VORDA_GENERAL_ISOCKET_H

#include <string>

// A send that makes no progress for this many seconds gives up with EAGAIN,
// so a peer that stops reading cannot hold its sender.
constexpr int SOCKET_SEND_PROGRESS_TIMEOUT = 30;

class ISocket {
public:
    virtual ~ISocket();

    // Finishes setting up the stream after construction (the TLS handshake
    // of a secure socket; nothing for a plain one).
    virtual void initialize() = 0;
    // Sends every byte; the count sent in all, or -1 after a failure with its
    // error number in `error` (left alone when nothing failed). EAGAIN: no
    // byte was taken for SOCKET_SEND_PROGRESS_TIMEOUT seconds.
    virtual int send(const unsigned char* data, int length, int& error) = 0;
    // One receive of at most `length` bytes, waiting at most timeoutMs
    // (negative: no limit, 0: only what is waiting). -1 with EAGAIN when
    // nothing arrived in time, 0 when the peer closed the stream.
    virtual int recv(unsigned char* buffer, int length, int& error, int timeoutMs) = 0;
    // The descriptor, -1 once closed.
    virtual int getRawSocket() const = 0;
    // Closes the descriptor; the system's result, or -1 when already closed.
    virtual int close() = 0;
    // True when input (or a hang-up or error) is ready within timeoutMs;
    // true at once for a negative time-out.
    virtual bool isDataAvailable(int timeoutMs) = 0;
    // A short description for log lines ("FD: 12" for a plain socket).
    virtual std::string getTextualDescription() const = 0;

    // True when peek() can look at waiting bytes without taking them. A
    // stream that cannot (a TLS stream decrypts records as it takes them)
    // is read with recv() alone.
    virtual bool canPeek() const;
    // As recv(), but the bytes stay queued: the next recv() or peek() sees
    // them again. Without canPeek(): -1 with EOPNOTSUPP.
    virtual int peek(unsigned char* buffer, int length, int& error, int timeoutMs);
};

#endif
