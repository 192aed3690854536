// SecureCommsException: TLS and secure-connection failures; the only
// exception that leaves the IPC set-up functions.
// Same contract as VordaException (general/VordaException.h): raise with
// VORDA_THROW(SecureCommsException, definition, inner); catch by reference.
#ifndef VORDA_GENERAL_SECURECOMMSEXCEPTION_H
#define VORDA_GENERAL_SECURECOMMSEXCEPTION_H

#include "general/DomainException.h"

class SecureCommsException : public DomainException {
 public:
  SecureCommsException(const char* file, int line, const ArgsDef& definition, const VordaException* inner);
  SecureCommsException(const SecureCommsException& other);
  ~SecureCommsException() override;
  VordaException* cloneSelf() const override;
};

#endif
