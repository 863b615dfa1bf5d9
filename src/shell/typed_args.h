// Typed page functions: decodes a call's JSON argument array into the declared parameter types
// (text, integer, boolean) before the function runs, and encodes its result as JSON.
//
//   w.Bind("goLogin", bridge::Typed<std::string, std::string, bool>(
//       [](std::string login, std::string password, bool remember) -> boost::json::value { ... }));
//
// A call with another number of arguments, or with an argument of another JSON type, fails with an
// error text (the page's promise is rejected) and the function does not run. The function may
// return nothing (the page gets null), a boost::json::value, or a core::Result of one (an error
// rejects the promise with its text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/json.hpp>

#include "core/error.h"
#include "shell/bridge.h"

namespace shell::bridge {

namespace bj = boost::json;

// The argument array of a call: a JSON array of exactly `count` elements.
core::Result<bj::array> ParseArgs(std::string_view argsJson, std::size_t count);

// Decoders for the argument at `index` (0-based; error texts count from 1).
core::Result<std::string> DecodeString(const bj::value& v, std::size_t index);
core::Result<std::int64_t> DecodeInt(const bj::value& v, std::size_t index);
core::Result<bool> DecodeBool(const bj::value& v, std::size_t index);

template <class T>
struct Arg;
template <>
struct Arg<std::string> {
  static core::Result<std::string> Decode(const bj::value& v, std::size_t i) { return DecodeString(v, i); }
};
template <>
struct Arg<std::int64_t> {
  static core::Result<std::int64_t> Decode(const bj::value& v, std::size_t i) { return DecodeInt(v, i); }
};
template <>
struct Arg<bool> {
  static core::Result<bool> Decode(const bj::value& v, std::size_t i) { return DecodeBool(v, i); }
};

namespace detail {

std::string Encode(const bj::value& v);
inline core::Result<std::string> Encode(const core::Result<bj::value>& r) {
  if (!r) return core::Fail(r.error());
  return Encode(*r);
}

template <class... Args, class F, std::size_t... I>
core::Result<std::string> Call(F& fn, const bj::array& a, std::index_sequence<I...>) {
  std::tuple<core::Result<Args>...> decoded{Arg<Args>::Decode(a[I], I)...};
  std::optional<core::Error> err;
  ((err || std::get<I>(decoded) ? void() : void(err = std::get<I>(decoded).error())), ...);
  if (err) return core::Fail(*err);
  using R = std::invoke_result_t<F&, Args...>;
  if constexpr (std::is_void_v<R>) {
    fn(std::move(*std::get<I>(decoded))...);
    return std::string("null");
  } else {
    return Encode(fn(std::move(*std::get<I>(decoded))...));
  }
}

}  // namespace detail

// A page function of the given parameter types (std::string, std::int64_t, bool).
template <class... Args, class F>
shell::BoundFunction Typed(F fn) {
  return [fn = std::move(fn)](const std::string& argsJson) mutable -> core::Result<std::string> {
    auto args = ParseArgs(argsJson, sizeof...(Args));
    if (!args) return core::Fail(args.error());
    return detail::Call<Args...>(fn, *args, std::index_sequence_for<Args...>{});
  };
}

}  // namespace shell::bridge
