/*
 * Places secure-connection failures under DomainException, so a handler for DomainException
 * catches them too and a more specific handler must come before it; cloneSelf keeps the derived
 * type.
 */
#include "general/SecureCommsException.h"

SecureCommsException::SecureCommsException(const char* file, int line, const ArgsDef& definition,
                                           const VordaException* inner)
    : DomainException(file, line, definition, inner) {}

SecureCommsException::SecureCommsException(const SecureCommsException& other) : DomainException(other) {}

SecureCommsException::~SecureCommsException() {}

VordaException* SecureCommsException::cloneSelf() const { return new SecureCommsException(*this); }
