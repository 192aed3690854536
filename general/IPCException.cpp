/*
 * Passes errno to the base class unless an inner exception is given; then it passes 0, as errno
 * may be stale by then.
 */
#include "general/IPCException.h"

#include <cerrno>

IPCException::IPCException(const char* file, int line, const ArgsDef& definition,
                           const VordaException* inner)
    : VordaException(file, line, definition, inner, inner ? 0 : errno) {}

IPCException::IPCException(const IPCException& other) : VordaException(other) {}

IPCException::~IPCException() {}

VordaException* IPCException::cloneSelf() const { return new IPCException(*this); }
