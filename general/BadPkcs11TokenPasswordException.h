// BadPkcs11TokenPasswordException: a key token password refused while
// setting up the TLS environment (raised without arguments).
// Same contract as VordaException (general/VordaException.h): raise with
// VORDA_THROW(BadPkcs11TokenPasswordException, definition, inner); catch by reference.
#ifndef VORDA_GENERAL_BADPKCS11TOKENPASSWORDEXCEPTION_H
#define VORDA_GENERAL_BADPKCS11TOKENPASSWORDEXCEPTION_H

#include "general/VordaException.h"

class BadPkcs11TokenPasswordException : public VordaException {
 public:
  BadPkcs11TokenPasswordException(const char* file, int line, const ArgsDef& definition, const VordaException* inner);
  BadPkcs11TokenPasswordException(const BadPkcs11TokenPasswordException& other);
  ~BadPkcs11TokenPasswordException() override;
  VordaException* cloneSelf() const override;
};

#endif
