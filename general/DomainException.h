// DomainException: errors of the application domain.
// Same contract as VordaException (general/VordaException.h): raise with
// VORDA_THROW(DomainException, definition, inner); catch by reference.
#ifndef VORDA_GENERAL_DOMAINEXCEPTION_H
#define VORDA_GENERAL_DOMAINEXCEPTION_H

#include "general/VordaException.h"

class DomainException : public VordaException {
 public:
  DomainException(const char* file, int line, const ArgsDef& definition, const VordaException* inner);
  DomainException(const DomainException& other);
  ~DomainException() override;
  VordaException* cloneSelf() const override;
};

#endif
