#include "core/format.h"

#include <charconv>
#include <cstdio>

namespace core {

namespace {

std::string ToText(const FmtArg::Value& v) {
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
  // As "%g" would in the C locale: the toolkit switches the process to the desktop's locale,
  // whose decimal separator may be a comma.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::get<double>(v), std::chars_format::general, 6);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control characters would cut or garble a log line or a C string.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatArgs(std::string_view f, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%' || i + 1 == f.size()) {
      out.push_back(c);
      continue;
    }
    char d = f[++i];
    if (d == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(d);
      out += "(MISSING)";
      continue;
    }
    const FmtArg::Value& v = args[next++].Get();
    switch (d) {
      case 'd':
        if (auto i64 = std::get_if<std::int64_t>(&v)) out += std::to_string(*i64);
        else if (auto u = std::get_if<std::uint64_t>(&v)) out += std::to_string(*u);
        else if (auto dbl = std::get_if<double>(&v)) out += std::to_string(static_cast<long long>(*dbl));
        else out += ToText(v);
        break;
      case 'x':
        if (auto i64 = std::get_if<std::int64_t>(&v)) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(*i64));
          out += buf;
        } else if (auto u = std::get_if<std::uint64_t>(&v)) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(*u));
          out += buf;
        } else {
          out += ToText(v);
        }
        break;
      case 'c':
        if (auto i64 = std::get_if<std::int64_t>(&v)) out.push_back(static_cast<char>(*i64));
        else out += ToText(v);
        break;
      case 'q': out += Quote(ToText(v)); break;
      default: out += ToText(v); break;  // %s %v
    }
  }
  return out;
}

std::string FormatBytes(std::int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  // The unit is chosen by the whole quotient: one byte short of 1 MiB is "1024.0 KiB".
  std::int64_t div = 1024;
  int exp = 0;
  for (std::int64_t q = n / 1024; q >= 1024; q /= 1024) {
    div *= 1024;
    ++exp;
  }
  // One decimal without the C library: once the toolkit has set the desktop's locale it would
  // write "1,5" under a Russian desktop.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(n) / static_cast<double>(div),
                         std::chars_format::fixed, 1);
  return std::string(buf, r.ptr) + " " + "KMGTPE"[exp] + "iB";
}

}  // namespace core
