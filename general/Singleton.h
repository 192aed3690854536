// Singleton<T>: one T per process, created on the first Instance() call and
// deleted at exit by a destroyer object registered at that first call.
// The returned reference stays valid until exit. Not locked: first use must
// happen on one thread.
#ifndef VORDA_GENERAL_SINGLETON_H
#define VORDA_GENERAL_SINGLETON_H

template <class T>
class Singleton {
 public:
  static T& Instance() {
    if (instance_ == nullptr) {
      instance_ = new T();
      // A function-local static: destroyed at exit, after everything
      // constructed before the first use.
      static Destroyer destroyer;
      (void)destroyer;
    }
    return *instance_;
  }

  Singleton() = delete;

 private:
  struct Destroyer {
    ~Destroyer() {
      delete instance_;
      instance_ = nullptr;
    }
  };
  static T* instance_;
};

template <class T>
T* Singleton<T>::instance_ = nullptr;

#endif
