// Reference-counted handles (namespace arg).
//
// A generic_reference shares one body {object, handle count, strong count,
// deleter} with its copies. counted_ptr<T> also holds a strong reference for
// as long as it lives, so the object lives exactly as long as some
// counted_ptr refers to it; the body itself stays until the last handle goes.
// Counts are plain integers: one thread per handle family.
#ifndef VORDA_GENERIC_COUNTED_PTR_H
#define VORDA_GENERIC_COUNTED_PTR_H

namespace arg {

class generic_reference {
 public:
  class counted_ptr_body {
   public:
    counted_ptr_body(void* object, void (*deleter)(void*))
        : object(object), handles(1), strong(0), deleter(deleter) {}
    virtual ~counted_ptr_body() {}
    void* object;
    int handles;
    int strong;
    void (*deleter)(void*);
  };

  // When the body cannot be allocated the object is handed to the deleter
  // before the failure propagates, so it never leaks.
  generic_reference(void* object, void (*deleter)(void*));
  generic_reference(const generic_reference& other);
  generic_reference& operator=(const generic_reference& other);
  virtual ~generic_reference();

  void* get() const;  // NULL once the strong count has fallen to zero
  void increment_strong_references() const;
  void decrement_strong_references() const;
  void swap(generic_reference& other);
  bool less(void* address) const;

 private:
  void release();
  counted_ptr_body* body_;
};

template <class T>
class typed_reference : public generic_reference {
 public:
  explicit typed_reference(T* object) : generic_reference(object, &typed_reference<T>::do_delete) {}
  T* get() const { return static_cast<T*>(generic_reference::get()); }
  static void do_delete(void* object) { delete static_cast<T*>(object); }
};

template <class T>
class counted_ptr : public typed_reference<T> {
 public:
  explicit counted_ptr(T* object) : typed_reference<T>(object) { this->increment_strong_references(); }
  counted_ptr(const counted_ptr& other) : typed_reference<T>(other) { this->increment_strong_references(); }
  ~counted_ptr() override { this->decrement_strong_references(); }
  counted_ptr& operator=(const counted_ptr& other) {
    other.increment_strong_references();
    this->decrement_strong_references();
    typed_reference<T>::operator=(other);
    return *this;
  }
  T* operator->() const { return this->get(); }
  T& operator*() const { return *this->get(); }
};

}  // namespace arg

#endif
