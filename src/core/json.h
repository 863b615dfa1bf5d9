// The one JSON reader and writer of the launcher.
//
// Reading rules (used by the configuration, the state file, the manifest and the feeds):
//  - a key matches a field exactly; when no key matches exactly, it matches without regard to case;
//    when a key occurs twice, the last occurrence counts;
//  - unknown keys are ignored; null leaves a field as it is (empty for a fresh record);
//  - a value of the wrong type fails the whole document;
//  - Strict mode: the text must be exactly one value (empty text, a byte-order mark or trailing
//    non-space text are malformed). Stream mode: the first value of the text is read and anything
//    after it is ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "core/error.h"

namespace core::json {

namespace bj = boost::json;

enum class Mode { Strict, FirstValue };

// Parses text; errors read like "unexpected end of JSON input" or "invalid character ...".
// storage: where the document's memory comes from (default: the heap); a large document read
// once can use an arena (bj::make_shared_resource<bj::monotonic_resource>()) and free it at once.
Result<bj::value> Parse(std::string_view text, Mode mode = Mode::Strict, bj::storage_ptr storage = {});

// Reads the fields of one JSON object. The first failure is kept and later reads do nothing,
// so a decoder is a list of reads followed by one status() check.
class ObjectReader {
 public:
  // v must be an object or null (null reads as an object without keys). `what` names the
  // record in error texts.
  ObjectReader(const bj::value& v, std::string_view what);

  ObjectReader& Str(std::string_view key, std::string& out);
  ObjectReader& Int(std::string_view key, std::int64_t& out);
  ObjectReader& Bool(std::string_view key, bool& out);
  // Any value; fn decodes it (called only when the key is present and not null).
  ObjectReader& Custom(std::string_view key, const std::function<Status(const bj::value&)>& fn);
  // An array of objects; each element is decoded by fn (a null element leaves a default row).
  template <class T>
  ObjectReader& Array(std::string_view key, std::vector<T>& out,
                      const std::function<Status(const bj::value&, T&)>& fn) {
    return Custom(key, [&](const bj::value& v) -> Status {
      if (!v.is_array()) return TypeError(key, v, "array");
      std::vector<T> rows;
      rows.reserve(v.get_array().size());
      for (const bj::value& e : v.get_array()) {
        T row{};
        if (!e.is_null())
          if (auto st = fn(e, row); !st) return st;
        rows.push_back(std::move(row));
      }
      out = std::move(rows);
      return {};
    });
  }

  Status Outcome() const { return status_; }
  // Whether the object had the key (exactly or ignoring case), with a non-null value.
  bool Has(std::string_view key) const;

  Status TypeError(std::string_view key, const bj::value& v, std::string_view want) const;

 private:
  const bj::value* Find(std::string_view key) const;
  const bj::object* obj_ = nullptr;
  std::string what_;
  Status status_;
};

// A settings file holding one object, read by fill: false when the file does not exist (fill is
// not called); other failures read "read <path>: cause" or "parse <path>: cause".
Result<bool> DecodeFile(const std::filesystem::path& path, std::string_view what,
                        const std::function<void(ObjectReader&)>& fill);

// A feed's list document, {"items": [...]}: the first value of the text is read and anything after
// it ignored; more reads further keys of the same object. Errors read "decode <feed>: cause".
template <class T>
Result<std::vector<T>> DecodeList(std::string_view text, std::string_view feed,
                                  const std::function<Status(const bj::value&, T&)>& item,
                                  const std::function<void(ObjectReader&)>& more = {}) {
  const std::string step = "decode " + std::string(feed);
  auto doc = Parse(text, Mode::FirstValue);
  if (!doc) return Wrap(step, doc.error());
  std::vector<T> items;
  ObjectReader r(*doc, "listResponse");
  r.Array<T>("items", items, item);
  if (more) more(r);
  if (auto st = r.Outcome(); !st) return Wrap(step, st.error());
  return items;
}

// The JSON type name of a value ("string", "number", "bool", "array", "object", "null").
std::string_view TypeName(const bj::value& v);

// Both writers give valid UTF-8 whatever the strings hold: an ill-formed byte sequence is written
// as U+FFFD, U+2028 and U+2029 as escapes, numbers independent of the C locale.
// Serialises compactly (no spaces or line breaks), members in insertion order.
std::string Compact(const bj::value& v);
// Appends s as a JSON string, exactly as Compact writes a string value, without building a value.
void AppendString(std::string& out, std::string_view s);
// Serialises with two-space indentation, one member per line, no line end after the last brace.
std::string Indented(const bj::value& v);

}  // namespace core::json
