// Windows command lines: the program and its arguments joined so that CommandLineToArgvW (and
// the C runtime's parser, which follows the same rules) gives back exactly the same elements.
#include "platform/process.h"

namespace platform {

std::string QuoteWindowsArg(const std::string& arg) {
  // Only blanks and quotes need quoting; a backslash is literal unless a quote follows it.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out;
  out.reserve(arg.size() + 2);
  out.push_back('"');
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are halved by the parser, and the quote itself needs one.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out.push_back(c);
    backslashes = 0;
  }
  // Trailing backslashes come right before the closing quote: double them.
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string BuildWindowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The program name is parsed by its own rule: up to the next quote when it starts with one,
  // backslashes always literal. A Windows path holds no quotes, so plain quotes suffice.
  std::string line;
  if (program.empty() || program.find_first_of(" \t") != std::string::npos) line = "\"" + program + "\"";
  else line = program;
  for (const auto& a : args) {
    line.push_back(' ');
    line += QuoteWindowsArg(a);
  }
  return line;
}

}  // namespace platform
