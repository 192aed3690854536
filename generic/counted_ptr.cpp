/*
 * Shares one heap body between handles and keeps two counts in it: handles for the body, strong
 * for the object. Copying and assigning here change the handle count, while counted_ptr in the
 * header adds the strong count on top. The object goes when strong reaches zero, the body when its
 * last handle is released.
 */
#include "generic/counted_ptr.h"

#include <new>
#include <utility>

namespace arg {

generic_reference::generic_reference(void* object, void (*deleter)(void*)) : body_(nullptr) {
  try {
    body_ = new counted_ptr_body(object, deleter);
  } catch (...) {
    if (deleter != nullptr) deleter(object);
    throw;
  }
}

generic_reference::generic_reference(const generic_reference& other) : body_(other.body_) {
  ++body_->handles;
}

generic_reference& generic_reference::operator=(const generic_reference& other) {
  // Take the new share first so assigning a handle to itself is harmless.
  counted_ptr_body* taken = other.body_;
  ++taken->handles;
  release();
  body_ = taken;
  return *this;
}

generic_reference::~generic_reference() { release(); }

void generic_reference::release() {
  if (--body_->handles == 0) {
    if (body_->deleter != nullptr) body_->deleter(body_->object);
    delete body_;
  }
  body_ = nullptr;
}

void* generic_reference::get() const { return body_->strong > 0 ? body_->object : nullptr; }

void generic_reference::increment_strong_references() const { ++body_->strong; }

void generic_reference::decrement_strong_references() const {
  if (--body_->strong == 0) {
    void* object = body_->object;
    // Cleared before the deleter runs, so get() gives null during destruction and release() later
    // passes null, which delete accepts.
    body_->object = nullptr;
    if (body_->deleter != nullptr) body_->deleter(object);
  }
}

void generic_reference::swap(generic_reference& other) { std::swap(body_, other.body_); }

bool generic_reference::less(void* address) const { return body_->object < address; }

}  // namespace arg
