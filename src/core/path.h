// Texts and paths. Texts inside the launcher are UTF-8 (configuration values, manifest paths, log
// lines); a path holds the system's own form, bytes on Unix and UTF-16 on Windows. Every text that
// becomes a path, and every path that becomes text, passes through here.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace core {

// The path a UTF-8 text names. On Unix the bytes are taken as they are, so any file name round
// trips; on Windows they are decoded to UTF-16 (the narrow constructor would use the code page).
inline std::filesystem::path PathFromUTF8(std::string_view text) {
  try {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
  } catch (const std::system_error&) {
    // Only a wide system refuses ill-formed UTF-8: keep the ASCII, mark the rest as unreadable.
    std::filesystem::path::string_type s;
    for (char c : text)
      s.push_back(static_cast<std::filesystem::path::value_type>(static_cast<unsigned char>(c) < 0x80 ? c : 0xFFFD));
    return std::filesystem::path(std::move(s));
  }
}

// A path as UTF-8 text, for messages, logs and texts compared with UTF-8 names.
inline std::string PathToUTF8(const std::filesystem::path& path) {
  try {
    const std::u8string s = path.u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
  } catch (const std::system_error&) {
    // Only a wide system gets here: a name with a lone UTF-16 surrogate, which Windows allows. The
    // name is encoded by hand, the surrogate as U+FFFD.
    std::string out;
    const auto& w = path.native();
    for (std::size_t i = 0; i < w.size(); ++i) {
      char32_t c = static_cast<char32_t>(w[i]);
      const char32_t next = i + 1 < w.size() ? static_cast<char32_t>(w[i + 1]) : 0;
      if (c >= 0xD800 && c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        c = 0xFFFD;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return out;
  }
}

// The pieces of a slash-separated path (a manifest's file path, a URL's path) between its
// separators, in order, empty ones included: "a//b/" gives "a", "", "b", ""; "" gives "" once, so
// a caller sees every empty piece a leading, doubled or trailing separator makes. separators: the
// characters that separate ("/", or "/\\" where a backslash separates too). Nothing is copied.
//   for (std::string_view seg : core::PathSegments(p)) ...
class PathSegments {
 public:
  explicit PathSegments(std::string_view path, std::string_view separators = "/")
      : path_(path), separators_(separators) {}

  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    std::string_view operator*() const { return path_.substr(begin_, end_ - begin_); }
    iterator& operator++() {
      if (end_ == path_.size()) {
        done_ = true;
      } else {
        begin_ = end_ + 1;
        end_ = Find(begin_);
      }
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(std::default_sentinel_t) const { return done_; }

   private:
    friend class PathSegments;
    iterator(std::string_view path, std::string_view separators)
        : path_(path), separators_(separators), end_(Find(0)) {}
    std::size_t Find(std::size_t from) const {
      const std::size_t at = path_.find_first_of(separators_, from);
      return at == std::string_view::npos ? path_.size() : at;
    }
    std::string_view path_, separators_;
    std::size_t begin_ = 0, end_ = 0;
    bool done_ = false;
  };

  iterator begin() const { return iterator(path_, separators_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view path_, separators_;
};

// The pieces of a slash-separated path once resolved: each piece first passed through clean (when
// given), then empty and "." pieces dropped and each ".." taking away the piece before it; a ".."
// with nothing before it is kept on a relative path and dropped at the root (rooted).
inline std::vector<std::string_view> ResolveSegments(std::string_view path, std::string_view separators = "/",
                                                     bool rooted = false,
                                                     std::string_view (*clean)(std::string_view) = nullptr) {
  std::vector<std::string_view> parts;
  for (std::string_view seg : PathSegments(path, separators)) {
    if (clean) seg = clean(seg);
    if (seg.empty() || seg == ".") continue;
    if (seg != "..") parts.push_back(seg);
    else if (!parts.empty() && parts.back() != "..") parts.pop_back();
    else if (!rooted) parts.push_back(seg);
  }
  return parts;
}

}  // namespace core
