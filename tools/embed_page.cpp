// Build step: turns the launcher page and every file under its assets directory into one C++
// source that defines shell::EmbeddedPage() and shell::EmbeddedAssets() (see src/shell/asset_server.h).
// The page is written as three files (markup, style sheet, script) and served as one document: the
// style sheet and the script are put inline where index.html links them, so that the first paint
// waits for no second request.
//
//   embed_page <output.cpp> <index.html> <assets dir>
//
// The data goes into string literals (one per file, split into short lines) rather than byte
// arrays: compilers read literals far faster, and the bytes stay in the source so that compiler
// caches see every change.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool ReadAll(const fs::path& p, std::string& out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

// Writes data as concatenated literal pieces. Every byte outside plain printable ASCII becomes a
// three-digit octal escape, which can never swallow the character after it; '?' is escaped too so
// no trigraph can form.
void WriteLiteral(std::ostream& out, const std::string& data) {
  constexpr std::size_t kLine = 96;
  std::string line;
  auto flush = [&] {
    out << "    \"" << line << "\"\n";
    line.clear();
  };
  if (data.empty()) out << "    \"\"\n";
  for (unsigned char c : data) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      line.push_back(static_cast<char>(c));
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      line += buf;
    }
    if (line.size() >= kLine) flush();
  }
  if (!line.empty()) flush();
}

// A file name as one literal; names are plain ASCII paths.
std::string NameLiteral(const std::string& s) {
  std::string t = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') t.push_back('\\');
    t.push_back(c);
  }
  return t + "\"";
}

// A line of index.html that links a file of the page's own folder, and how it is inlined.
struct Inline {
  std::string_view Prefix, Suffix, Open, Close;
};
constexpr Inline kInlines[] = {
    {"<link rel=\"stylesheet\" href=\"", "\">", "<style>\n", "</style>"},
    {"<script src=\"", "\"></script>", "<script>\n", "</script>"},
};

// The page with every linked style sheet and script put inline; false (and a message) when a
// linked file cannot be read. Only plain names in the page's folder are inlined.
bool InlineParts(const fs::path& dir, const std::string& page, std::string& out) {
  std::size_t pos = 0;
  while (pos < page.size()) {
    std::size_t end = page.find('\n', pos);
    const bool lastLine = end == std::string::npos;
    if (lastLine) end = page.size();
    std::string_view line(page.data() + pos, end - pos);
    bool done = false;
    for (const auto& in : kInlines) {
      if (!line.starts_with(in.Prefix) || !line.ends_with(in.Suffix) || line.size() < in.Prefix.size() + in.Suffix.size())
        continue;
      std::string name(line.substr(in.Prefix.size(), line.size() - in.Prefix.size() - in.Suffix.size()));
      if (name.empty() || name.find_first_of("/\\:") != std::string::npos) continue;
      std::string body;
      if (!ReadAll(dir / name, body)) {
        std::cerr << "embed_page: cannot read " << (dir / name) << "\n";
        return false;
      }
      out.append(in.Open).append(body).append(in.Close);
      done = true;
      break;
    }
    if (!done) out.append(line);
    if (!lastLine) out.push_back('\n');
    pos = end + 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_page <output.cpp> <index.html> <assets dir>\n";
    return 2;
  }
  const fs::path out = argv[1], page = argv[2], assets = argv[3];

  std::string markup, html;
  if (!ReadAll(page, markup)) {
    std::cerr << "embed_page: cannot read " << page << "\n";
    return 1;
  }
  if (!InlineParts(page.parent_path(), markup, html)) return 1;

  struct File {
    std::string Name;
    fs::path Path;
    std::size_t Size = 0;
  };
  std::vector<File> files;
  std::error_code ec;
  if (fs::is_directory(assets, ec)) {
    for (auto it = fs::recursive_directory_iterator(assets, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      files.push_back({fs::relative(it->path(), assets).generic_string(), it->path()});
    }
    if (ec) {
      std::cerr << "embed_page: cannot list " << assets << ": " << ec.message() << "\n";
      return 1;
    }
  }
  // The server looks names up by binary search.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.Name < b.Name; });

  std::ostringstream src;
  src << "// Generated by tools/embed_page from src/shell/page at build time. Do not edit.\n"
      << "#include \"shell/asset_server.h\"\n\nnamespace shell {\n\nnamespace {\n\n";
  src << "const char kPage[] =\n";
  WriteLiteral(src, html);
  src << ";\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string data;
    if (!ReadAll(files[i].Path, data)) {
      std::cerr << "embed_page: cannot read " << files[i].Path << "\n";
      return 1;
    }
    src << "const char kFile" << i << "[] =\n";
    WriteLiteral(src, data);
    src << ";\n\n";
    files[i].Size = data.size();
  }
  src << "const EmbeddedFile kFiles[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    src << "    {" << NameLiteral(files[i].Name) << ", {kFile" << i << ", " << files[i].Size << "}},\n";
  if (files.empty()) src << "    {\"\", {}},\n";
  src << "};\n\n}  // namespace\n\n"
      << "std::string_view EmbeddedPage() { return {kPage, sizeof kPage - 1}; }\n"
      << "std::span<const EmbeddedFile> EmbeddedAssets() { return {kFiles, " << files.size() << "}; }\n\n"
      << "}  // namespace shell\n";

  // Written beside the target and renamed, so an interrupted build never leaves half a file.
  const fs::path tmp = out.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << src.str();
    if (!f.flush()) {
      std::cerr << "embed_page: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, out, ec);
  if (ec) {
    std::cerr << "embed_page: cannot rename " << tmp << " to " << out << ": " << ec.message() << "\n";
    fs::remove(tmp, ec);
    return 1;
  }
  return 0;
}
