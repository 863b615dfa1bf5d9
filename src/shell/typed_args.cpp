/*
 * Checks a call's JSON arguments and converts them to C++ values. ParseArgs settles the array's
 * shape and length first, which lets the templates in the header index it without further checks;
 * the decoders then take one element each. Failures come back as error values naming what was
 * wanted and what arrived.
 */
#include "shell/typed_args.h"

#include <cmath>

#include "core/format.h"
#include "core/json.h"

namespace shell::bridge {

namespace {

std::unexpected<core::Error> TypeMismatch(const bj::value& v, std::size_t index, std::string_view want) {
  return core::Failf("argument %d: want %s, got %s", index + 1, want, core::json::TypeName(v));
}

}  // namespace

core::Result<bj::array> ParseArgs(std::string_view argsJson, std::size_t count) {
  auto v = core::json::Parse(argsJson);
  if (!v) return core::Wrap("bad arguments", v.error());
  if (!v->is_array()) return core::Failf("bad arguments: want an array, got %s", core::json::TypeName(*v));
  bj::array& a = v->get_array();
  // The count must match exactly, so a missing trailing argument is an error, not a default.
  if (a.size() != count) return core::Failf("bad arguments: want %d, got %d", count, a.size());
  return std::move(a);
}

core::Result<std::string> DecodeString(const bj::value& v, std::size_t index) {
  if (!v.is_string()) return TypeMismatch(v, index, "string");
  return std::string(v.get_string());
}

core::Result<std::int64_t> DecodeInt(const bj::value& v, std::size_t index) {
  if (v.is_int64()) return v.get_int64();
  // Larger unsigned values match no later branch and end as a mismatch.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get_uint64());
  // Script has one number type: 3 and 3.0 are the same value, 3.5 and 1e300 are not integers.
  if (v.is_double()) {
    double d = v.get_double();
    // The upper bound is exclusive because 2^63 is exact as a double but one too large for int64;
    // casting it would be undefined.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
  }
  return TypeMismatch(v, index, "integer");
}

core::Result<bool> DecodeBool(const bj::value& v, std::size_t index) {
  if (!v.is_bool()) return TypeMismatch(v, index, "boolean");
  return v.get_bool();
}

std::string Encode(const bj::value& v) { return core::json::Compact(v); }

}  // namespace shell::bridge
