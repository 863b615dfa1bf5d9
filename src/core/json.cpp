/*
 * Converts between JSON text and Boost.JSON values and reads typed fields out of them. Parsing is
 * left to the library, while the output is built here by one recursive writer that Compact and
 * Indented share. ObjectReader keeps its first error in status_, so calls can be chained and the
 * outcome checked once at the end. DecodeFile joins the steps: read the file, parse it, let the
 * caller's fill pull the fields, return the outcome.
 */
#include "core/json.h"

#include <cstdio>

#include "core/format.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/text.h"

namespace core::json {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Text from outside (a sign-in server's names and messages, error texts, file names) may hold
// bytes that are not UTF-8; the web view drops a whole push that does, so each ill-formed unit is
// written as U+FFFD and the output is always valid UTF-8.
void WriteString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  // Each pass consumes a plain run, one UTF-8 unit or one escaped character. For ab"c that is the
  // run ab, then the escaped quote, then the run c.
  while (i < s.size()) {
    // Runs of plain printable ASCII, most of any text here, go in one piece.
    size_t plain = i;
    while (plain < s.size()) {
      const unsigned char p = static_cast<unsigned char>(s[plain]);
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // The loop advances by u.Size, also for an ill-formed unit, so one bad unit costs one
      // replacement character and the text after it is kept. U+2028 is E2 80 A8 in UTF-8 and
      // U+2029 is E2 80 A9; Size is tested before the second and third bytes are read.
      const UTF8Unit u = NextUTF8(s.substr(i));
      if (!u.Valid) out += kReplacementChar;
      else if (c == 0xE2 && u.Size == 3 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
        // U+2028 and U+2029 end a line in older script engines; the push is evaluated as script.
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      else out.append(s.data() + i, u.Size);
      i += u.Size;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void Write(std::string& out, const bj::value& v, int indent, int depth) {
  // Breaks the line and indents by indent * d spaces, or does nothing when indent is 0. With
  // indent 2, {"a":[1]} puts "a" after 2 spaces, 1 after 4, the closing bracket after 2 and the
  // closing brace at the margin.
  auto newline = [&](int d) {
    if (indent <= 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: out += std::to_string(v.get_int64()); break;
    case bj::kind::uint64: out += std::to_string(v.get_uint64()); break;
    // The library writes doubles with an exponent, 1.5 as 1.5E0, so a whole double such as 1.0 is
    // still a double when parsed again.
    case bj::kind::double_: out += bj::serialize(v); break;
    case bj::kind::string: WriteString(out, v.get_string()); break;
    case bj::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        Write(out, e, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      break;
    }
    case bj::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        WriteString(out, kv.key());
        out.push_back(':');
        if (indent > 0) out.push_back(' ');
        Write(out, kv.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string_view TypeName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

Result<bj::value> Parse(std::string_view text, Mode mode, bj::storage_ptr storage) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return Fail("invalid character 'ï' looking for beginning of value");
  size_t start = 0;
  while (start < text.size() && IsSpace(text[start])) ++start;
  // start serves only this check, which gives blank input its own message; the parser below gets
  // the whole text.
  if (start == text.size()) return Fail("unexpected end of JSON input");
  bj::stream_parser p;
  p.reset(std::move(storage));
  boost::system::error_code ec;
  size_t used = p.write_some(text.data(), text.size(), ec);
  // A top-level number such as 12 could still go on, so the parser is not done until finish says
  // that no more input comes. For cut-off text such as [1, the same call sets ec.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return Fail(std::string("invalid JSON: ") + ec.message());
  if (mode == Mode::Strict) {
    // write_some stops after the first complete value, so the rest must be checked here: "{} x"
    // fails in Strict mode, while other modes return the {}.
    for (size_t i = used; i < text.size(); ++i)
      if (!IsSpace(text[i])) return Fail("invalid character after top-level value");
  }
  return p.release();
}

ObjectReader::ObjectReader(const bj::value& v, std::string_view what) : what_(what) {
  // obj_ points into v, so v must outlive the reader. A null is no error and reads like an object
  // without fields.
  if (v.is_object()) obj_ = &v.get_object();
  else if (!v.is_null()) status_ = Fail("cannot unmarshal " + std::string(TypeName(v)) + " into " + what_);
}

const bj::value* ObjectReader::Find(std::string_view key) const {
  if (!obj_) return nullptr;
  const bj::value* exact = nullptr;
  const bj::value* folded = nullptr;
  // The scan does not stop at a folded match, because an exact key may follow and wins wherever it
  // stands. Among several folded matches the last one counts.
  for (const auto& kv : *obj_) {
    if (kv.key() == key) exact = &kv.value();
    else if (EqualFold(kv.key(), key)) folded = &kv.value();
  }
  return exact ? exact : folded;
}

// An explicit null counts as absent, just as it does for the field readers.
bool ObjectReader::Has(std::string_view key) const {
  const bj::value* v = Find(key);
  return v && !v->is_null();
}

Status ObjectReader::TypeError(std::string_view key, const bj::value& v, std::string_view want) const {
  return Fail("cannot unmarshal " + std::string(TypeName(v)) + " into field " + what_ + "." + std::string(key) +
              " of type " + std::string(want));
}

ObjectReader& ObjectReader::Custom(std::string_view key, const std::function<Status(const bj::value&)>& fn) {
  if (!status_) return *this;
  const bj::value* v = Find(key);
  if (!v || v->is_null()) return *this;
  // The error of fn is kept as it is, without the field's name, unlike those built by TypeError.
  status_ = fn(*v);
  return *this;
}

// Str, Int and Bool read directly rather than through Custom: a large document (a manifest of
// many thousand rows) would otherwise pay for one function object per field.
ObjectReader& ObjectReader::Str(std::string_view key, std::string& out) {
  // After an earlier error nothing more is read. A missing or null field leaves out as it was, so
  // callers can set defaults beforehand.
  if (!status_) return *this;
  const bj::value* v = Find(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_string()) status_ = TypeError(key, *v, "string");
  else out.assign(v->get_string().data(), v->get_string().size());
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view key, std::int64_t& out) {
  if (!status_) return *this;
  const bj::value* v = Find(key);
  if (!v || v->is_null()) return *this;
  // 9223372036854775807 is accepted; one more arrives as uint64, exceeds INT64_MAX and is a type
  // error. A double is refused even when whole, such as 1.0.
  if (v->is_int64()) out = v->get_int64();
  else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    out = static_cast<std::int64_t>(v->get_uint64());
  else status_ = TypeError(key, *v, "int64");
  return *this;
}

ObjectReader& ObjectReader::Bool(std::string_view key, bool& out) {
  if (!status_) return *this;
  const bj::value* v = Find(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_bool()) status_ = TypeError(key, *v, "bool");
  else out = v->get_bool();
  return *this;
}

void AppendString(std::string& out, std::string_view s) { WriteString(out, s); }

std::string Compact(const bj::value& v) {
  std::string out;
  Write(out, v, 0, 0);
  return out;
}

std::string Indented(const bj::value& v) {
  std::string out;
  Write(out, v, 2, 0);
  return out;
}

Result<bool> DecodeFile(const std::filesystem::path& path, std::string_view what,
                        const std::function<void(ObjectReader&)>& fill) {
  auto data = ReadFile(path);
  if (!data) {
    // A missing file is not an error: the result is false and fill is not called.
    if (data.error().Is(Errc::NotFound)) return false;
    return Wrap(Sprintf("read %s", PathToUTF8(path)), data.error());
  }
  auto doc = Parse(*data);
  Status st = doc ? Status{} : Status(Fail(doc.error()));
  if (st) {
    // The reader points into doc, so it must not be kept beyond fill. Fields read before an error
    // keep their new values even though DecodeFile then fails.
    ObjectReader r(*doc, what);
    fill(r);
    st = r.Outcome();
  }
  if (!st) return Wrap(Sprintf("parse %s", PathToUTF8(path)), st.error());
  return true;
}

}  // namespace core::json
