// Typed page functions: decodes a call's JSON argument array into the declared parameter types
// (text, integer, boolean) before the function runs, and encodes its result as JSON.
//
//   w.Bind("goLogin", bridge::Typed<std::string, std::string, bool>(
//       [](std::string login, std::string password, bool remember) -> boost::json::value { ... }));
//
// A call with another number of arguments, or with an argument of another JSON type, fails with an
// error text (the page's promise is rejected) and the function does not run. The function may
// return nothing (the page gets null), a boost::json::value, or a core::Result of one (an error
// rejects the promise with its text). TypedDeferred does the same for a function that answers
// later, through the call's Reply.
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

// A result as the JSON text a Reply takes.
std::string Encode(const bj::value& v);

namespace detail {

inline core::Result<std::string> Encode(const core::Result<bj::value>& r) {
  if (!r) return core::Fail(r.error());
  return bridge::Encode(*r);
}

template <class... Args, std::size_t... I>
core::Result<std::tuple<Args...>> Decode(const bj::array& a, std::index_sequence<I...>) {
  (void)a;
  std::tuple<core::Result<Args>...> decoded{Arg<Args>::Decode(a[I], I)...};
  std::optional<core::Error> err;
  ((err || std::get<I>(decoded) ? void() : void(err = std::get<I>(decoded).error())), ...);
  if (err) return core::Fail(*err);
  return std::tuple<Args...>(std::move(*std::get<I>(decoded))...);
}

}  // namespace detail

// A page function of the given parameter types (std::string, std::int64_t, bool).
template <class... Args, class F>
shell::BoundFunction Typed(F fn) {
  return [fn = std::move(fn)](const std::string& argsJson) mutable -> core::Result<std::string> {
    auto args = ParseArgs(argsJson, sizeof...(Args));
    if (!args) return core::Fail(args.error());
    auto decoded = detail::Decode<Args...>(*args, std::index_sequence_for<Args...>{});
    if (!decoded) return core::Fail(decoded.error());
    using R = std::invoke_result_t<F&, Args...>;
    if constexpr (std::is_void_v<R>) {
      std::apply(fn, std::move(*decoded));
      return std::string("null");
    } else {
      return detail::Encode(std::apply(fn, std::move(*decoded)));
    }
  };
}

// A page function that answers later: fn receives the decoded arguments followed by the call's
// shell::Reply, starts the work and returns; whoever ends the work answers through the Reply
// (with Encode of the result). Arguments that do not decode reject the promise at once.
template <class... Args, class F>
shell::DeferredFunction TypedDeferred(F fn) {
  return [fn = std::move(fn)](const std::string& argsJson, shell::Reply reply) mutable {
    auto args = ParseArgs(argsJson, sizeof...(Args));
    if (!args) return reply(core::Fail(args.error()));
    auto decoded = detail::Decode<Args...>(*args, std::index_sequence_for<Args...>{});
    if (!decoded) return reply(core::Fail(decoded.error()));
    std::apply([&](auto&&... a) { fn(std::move(a)..., std::move(reply)); }, std::move(*decoded));
  };
}

}  // namespace shell::bridge
