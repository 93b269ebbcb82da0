// A value or an error, returned by every fallible operation of the converter.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace mirok::core {

// An error on its way into an Expected, shaped like std::unexpected: it converts into an
// Expected of any value type whose error type can be built from G, so one error type lifts
// into a wider one (a store error into a manager error) without a hand-written copy.
template <class G>
class Unexpected {
 public:
  explicit Unexpected(G error) : error_(std::move(error)) {}
  G&& error() && noexcept { return std::move(error_); }

 private:
  G error_;
};

// Holds either a T or an E. Errors are plain values: nothing here throws except
// value()/error() used on the wrong alternative, which is a programming fault.
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT(google-explicit-constructor)
  Expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  Expected(const E& e) : v_(std::in_place_index<1>, e) {}        // NOLINT
  Expected(E&& e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  template <class G>
  requires std::is_constructible_v<E, G&&> Expected(
      Unexpected<G>&& u)  // NOLINT(google-explicit-constructor)
      : v_(std::in_place_index<1>, std::move(u).error()) {}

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

  Expected() noexcept {}                 // user-provided: `return {};` must not zero the error slot
  Expected(const E& e) : e_(e) {}        // NOLINT(google-explicit-constructor)
  Expected(E&& e) : e_(std::move(e)) {}  // NOLINT
  template <class G>
  requires std::is_constructible_v<E, G&&> Expected(
      Unexpected<G>&& u)  // NOLINT(google-explicit-constructor)
      : e_(std::in_place, std::move(u).error()) {}

  bool ok() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  void value() const {}

  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

// The alternative index of T in Variant; error types use it to keep their kind enum in step
// with their variant.
template <class T, class Variant>
struct variant_index;
template <class T, class... Ts>
struct variant_index<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool matches[] = {std::is_same_v<T, Ts>...};
    std::size_t found = sizeof...(Ts);
    for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
      if (matches[i]) found = found == sizeof...(Ts) ? i : sizeof...(Ts) + 1;
    }
    return found;
  }();
};

}  // namespace mirok::core

// Checks, inside ERROR's scope, that ERROR::Kind::NAME is the index of the alternative NAME in
// VARIANT, so a kind added to one list and not the other fails to compile.
#define MIROK_KIND_IN_STEP(VARIANT, NAME)                                                         \
  static_assert(                                                                                  \
      ::mirok::core::variant_index<NAME, VARIANT>::value == static_cast<std::size_t>(Kind::NAME), \
      "the kind " #NAME " and its variant alternative are out of step")

#define MIROK_CONCAT_INNER(a, b) a##b
#define MIROK_CONCAT(a, b) MIROK_CONCAT_INNER(a, b)

// Returns the error of EXPR from the enclosing function when EXPR failed; the error converts
// into the enclosing function's error type.
#define MIROK_TRY(expr) MIROK_TRY_IMPL(MIROK_CONCAT(mirok_try_tmp_, __COUNTER__), expr)
#define MIROK_TRY_IMPL(tmp, expr)                               \
  do {                                                          \
    auto tmp = (expr);                                          \
    if (!tmp) {                                                 \
      return ::mirok::core::Unexpected(std::move(tmp).error()); \
    }                                                           \
  } while (false)

// Declares LHS from the value of EXPR, or returns EXPR's error.
#define MIROK_TRY_ASSIGN(lhs, expr) \
  MIROK_TRY_ASSIGN_IMPL(MIROK_CONCAT(mirok_try_tmp_, __COUNTER__), lhs, expr)
#define MIROK_TRY_ASSIGN_IMPL(tmp, lhs, expr)                 \
  auto tmp = (expr);                                          \
  if (!tmp) {                                                 \
    return ::mirok::core::Unexpected(std::move(tmp).error()); \
  }                                                           \
  lhs = std::move(tmp).value()
