// SPDX-License-Identifier: ISC
// Reference-counted base object and counted handles.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

namespace qz7 {

/// Base of every shared object. The count is a plain integer: handles are only
/// copied on the main thread, so no atomic operations are paid for.
class QZ7Obj {
  int32_t refCount_ = 0;

public:
  /// Marker left in the count while the object is being destroyed.
  static constexpr int32_t destroyingMarker = -4242;

  QZ7Obj() = default;
  // A copy is a new object: it starts unowned.
  QZ7Obj(const QZ7Obj&) : refCount_(0) {}
  QZ7Obj& operator=(const QZ7Obj&) { return *this; }
  virtual ~QZ7Obj() = default;

  int32_t refCount() const { return refCount_; }
  void addRef() { ++refCount_; }
  void releaseRef() {
    if (refCount_ == 1)
      destroy();
    else
      --refCount_;
  }

private:
  // Out of line: keeps the inlined release small and the deletion out of callers' view.
  [[gnu::noinline]] void destroy() {
    refCount_ = destroyingMarker;
    delete this;
  }
};

inline void intrusive_ptr_add_ref(QZ7Obj* o) {
  o->addRef();
}
inline void intrusive_ptr_release(QZ7Obj* o) {
  o->releaseRef();
}

template <class T> using Ptr = boost::intrusive_ptr<T>;

} // namespace qz7

/// Declares class C and its handle type CPtr.
#define QZ7_DECLARE_PTR(C)                                                                                             \
  class C;                                                                                                             \
  using C##Ptr = boost::intrusive_ptr<C>
