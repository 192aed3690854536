/*
 * Gives domain errors their own catchable type over VordaException; cloneSelf returns a new heap
 * object, so whoever calls it takes that over.
 */
#include "general/DomainException.h"

DomainException::DomainException(const char* file, int line, const ArgsDef& definition,
                                 const VordaException* inner)
    : VordaException(file, line, definition, inner) {}

DomainException::DomainException(const DomainException& other) : VordaException(other) {}

DomainException::~DomainException() {}

VordaException* DomainException::cloneSelf() const { return new DomainException(*this); }
