// TRY(expr): evaluates a Result; a failure returns its error, text unchanged,
// from the enclosing function (which returns some Result), and a success gives
// the value (nothing for a Status):
//   std::string text = TRY(read_text(path));
//   TRY(write_text(path, text));
// A GCC/Clang statement expression; __extension__ keeps -Wpedantic quiet.
#pragma once

#include <utility>

#include "core/base/result.h"

namespace orvane::detail {

template <typename T>
T take_value(Result<T>& result) {
  return std::move(result).value();
}

inline void take_value(Result<void>&) {}

}  // namespace orvane::detail

#define TRY(expression)                                  \
  __extension__({                                        \
    auto try_result_ = (expression);                     \
    if (!try_result_.ok()) return try_result_.err();     \
    ::orvane::detail::take_value(try_result_);           \
  })
