// Errors as values: every fallible operation returns a Result, and ZELK_TRY unwraps one or returns its error.
#pragma once

#include <tl/expected.hpp>
#include <utility>

namespace zelk {

template <class T, class E>
using Result = tl::expected<T, E>;

using tl::unexpected;

}  // namespace zelk

#define ZELK_CONCAT_INNER(a, b) a##b
#define ZELK_CONCAT(a, b) ZELK_CONCAT_INNER(a, b)

// ZELK_TRY(name, expr): binds the value of `expr` to `name`, or returns its error from the enclosing
// function.
#define ZELK_TRY(name, expr)                                                      \
  auto ZELK_CONCAT(zelk_try_, __LINE__) = (expr);                                 \
  if (!ZELK_CONCAT(zelk_try_, __LINE__))                                          \
    return ::tl::unexpected(std::move(ZELK_CONCAT(zelk_try_, __LINE__)).error()); \
  auto name = std::move(*ZELK_CONCAT(zelk_try_, __LINE__))

// ZELK_CHECK(expr): returns the error of `expr` from the enclosing function, if it has one.
#define ZELK_CHECK(expr)                                                                       \
  do {                                                                                         \
    if (auto ZELK_CONCAT(zelk_check_, __LINE__) = (expr); !ZELK_CONCAT(zelk_check_, __LINE__)) \
      return ::tl::unexpected(std::move(ZELK_CONCAT(zelk_check_, __LINE__)).error());          \
  } while (false)

// ZELK_CO_TRY: the same in a coroutine, which returns with `co_return`.
#define ZELK_CO_TRY(name, expr)                                                      \
  auto ZELK_CONCAT(zelk_try_, __LINE__) = (expr);                                    \
  if (!ZELK_CONCAT(zelk_try_, __LINE__))                                             \
    co_return ::tl::unexpected(std::move(ZELK_CONCAT(zelk_try_, __LINE__)).error()); \
  auto name = std::move(*ZELK_CONCAT(zelk_try_, __LINE__))
