// A value or an error, returned by every fallible operation of the converter.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace mirok::core {

// Holds either a T or an E. Errors are plain values: nothing here throws except
// value()/error() used on the wrong alternative, which is a programming fault.
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT(google-explicit-constructor)
  Expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  Expected(const E& e) : v_(std::in_place_index<1>, e) {}  // NOLINT
  Expected(E&& e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() noexcept {}  // user-provided: `return {};` must not zero the error slot
  Expected(const E& e) : e_(e) {}  // NOLINT(google-explicit-constructor)
  Expected(E&& e) : e_(std::move(e)) {}  // NOLINT

  bool ok() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  void value() const {}

  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

}  // namespace mirok::core

#define MIROK_CONCAT_INNER(a, b) a##b
#define MIROK_CONCAT(a, b) MIROK_CONCAT_INNER(a, b)

// Returns the error of EXPR from the enclosing function when EXPR failed.
#define MIROK_TRY(expr)                                   \
  do {                                                    \
    auto mirok_try_result_ = (expr);                      \
    if (!mirok_try_result_) {                             \
      return std::move(mirok_try_result_).error();        \
    }                                                     \
  } while (false)

// Declares LHS from the value of EXPR, or returns EXPR's error.
#define MIROK_TRY_ASSIGN(lhs, expr) \
  MIROK_TRY_ASSIGN_IMPL(MIROK_CONCAT(mirok_try_tmp_, __LINE__), lhs, expr)
#define MIROK_TRY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  if (!tmp) {                                 \
    return std::move(tmp).error();            \
  }                                           \
  lhs = std::move(tmp).value()
