/*
 * Defaults for streams without peeking: peek fails and leaves the buffer untouched.
 */
#include "general/ISocket.h"

#include <cerrno>

ISocket::~ISocket() {}

bool ISocket::canPeek() const { return false; }

int ISocket::peek(unsigned char*, int, int& error, int) {
    error = EOPNOTSUPP;
    return -1;
}
