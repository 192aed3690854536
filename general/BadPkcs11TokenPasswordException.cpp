/*
 * Supplies the members of an exception type that adds no state of its own: arguments go straight
 * to VordaException, and cloneSelf copies through the copy constructor so a duplicate keeps this
 * exact type.
 */
#include "general/BadPkcs11TokenPasswordException.h"

BadPkcs11TokenPasswordException::BadPkcs11TokenPasswordException(const char* file, int line, const ArgsDef& definition,
                                                                 const VordaException* inner)
    : VordaException(file, line, definition, inner) {}

BadPkcs11TokenPasswordException::BadPkcs11TokenPasswordException(const BadPkcs11TokenPasswordException& other) : VordaException(other) {}

BadPkcs11TokenPasswordException::~BadPkcs11TokenPasswordException() {}

VordaException* BadPkcs11TokenPasswordException::cloneSelf() const { return new BadPkcs11TokenPasswordException(*this); }
