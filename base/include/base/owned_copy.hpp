#pragma once
// OwnedCopy<T>: owns one T (or nothing) and copies it when copied, like a
// unique_ptr with a deep copy, but its holder needs only a declaration of T.
// The copy and the deletion are taken where a T is put in, where T's
// definition is visible. Lets a record lower in the include order hold a
// value of a type that sits above it (ServerContext holds the server's own
// RPC peer).

#include <cstddef>
#include <memory>
#include <utility>

namespace base {

template <class T>
class OwnedCopy {
 public:
  OwnedCopy() = default;
  OwnedCopy(std::nullptr_t) {}  // NOLINT: like unique_ptr
  // Instantiated where T is complete: the functions that copy and delete are made here.
  OwnedCopy(std::unique_ptr<T> value) : ops_(&kOps), value_(value.release()) {}  // NOLINT: like unique_ptr

  OwnedCopy(const OwnedCopy& other)
      : ops_(other.ops_), value_(other.value_ ? other.ops_->copy(*other.value_) : nullptr) {}
  OwnedCopy(OwnedCopy&& other) noexcept
      : ops_(std::exchange(other.ops_, nullptr)), value_(std::exchange(other.value_, nullptr)) {}
  OwnedCopy& operator=(OwnedCopy other) noexcept {
    std::swap(ops_, other.ops_);
    std::swap(value_, other.value_);
    return *this;
  }
  ~OwnedCopy() {
    if (value_) ops_->destroy(value_);
  }

  T* get() const { return value_; }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  struct Ops {
    T* (*copy)(const T&);
    void (*destroy)(T*);
  };
  static constexpr Ops kOps{[](const T& v) { return new T(v); }, [](T* p) { delete p; }};  // NOLINT: owned here

  const Ops* ops_ = nullptr;
  T* value_ = nullptr;  // owned
};

}  // namespace base
