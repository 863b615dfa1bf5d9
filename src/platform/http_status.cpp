// The status text both HTTP clients give their callers.
#include <string>
#include <string_view>

#include "platform/http.h"

namespace platform {

namespace {

// The views point at string literals, so they stay valid after the call. A code outside the table
// gives an empty view, which StatusText takes as having no phrase to add.
std::string_view StandardReason(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

// A reason given by the caller wins over the table, which only fills in for an empty one: 404 with
// no reason becomes "404 Not Found". A code without either, such as 299, gives just "299", with no
// trailing blank.
std::string StatusText(int code, std::string_view reason) {
  if (reason.empty()) reason = StandardReason(code);
  std::string text = std::to_string(code);
  if (!reason.empty()) {
    text.push_back(' ');
    text += reason;
  }
  return text;
}

}  // namespace platform
