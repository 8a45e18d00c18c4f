// Failures are values: a Result holds either a value or one line of error text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace orvane {

// The error side of a Result: one line of text, shown or logged as it stands.
struct Err {
  std::string text;
};

inline Err fail(std::string text) { return Err{std::move(text)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Err error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T value_or(T other) const { return ok() ? std::get<0>(data_) : std::move(other); }

  T* operator->() { return &std::get<0>(data_); }
  const T* operator->() const { return &std::get<0>(data_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(data_).text; }
  Err err() const { return std::get<1>(data_); }

 private:
  std::variant<T, Err> data_;
};

// Result<void>: success carries nothing.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err error) : error_(std::move(error.text)), ok_(false) {}  // NOLINT
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return error_; }
  Err err() const { return Err{error_}; }

 private:
  std::string error_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace orvane
