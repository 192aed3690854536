// IPCException: socket set-up failures inside the IPC unit. Without an inner
// exception it records the current errno as its error number.
// Same contract as VordaException (general/VordaException.h): raise with
// VORDA_THROW(IPCException, definition, inner); catch by reference.
#ifndef VORDA_GENERAL_IPCEXCEPTION_H
#define VORDA_GENERAL_IPCEXCEPTION_H

#include "general/VordaException.h"

class IPCException : public VordaException {
 public:
  IPCException(const char* file, int line, const ArgsDef& definition, const VordaException* inner);
  IPCException(const IPCException& other);
  ~IPCException() override;
  VordaException* cloneSelf() const override;
};

#endif
