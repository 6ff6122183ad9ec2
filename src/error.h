// Failures are values. Nothing in this program throws across a module boundary: a
// function that can fail returns a MaybeError (empty on success) or a Result<T>, and
// the first failure decides the one message that is reported.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace halvex {

struct [[nodiscard]] Error {
  std::string message;
};

using MaybeError = std::optional<Error>;  // empty = success

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() { return *std::get_if<0>(&v_); }                  // REQUIRES: ok()
  const T& value() const { return *std::get_if<0>(&v_); }      // REQUIRES: ok()
  const Error& error() const { return *std::get_if<1>(&v_); }  // REQUIRES: !ok()

 private:
  std::variant<T, Error> v_;
};

}  // namespace halvex
