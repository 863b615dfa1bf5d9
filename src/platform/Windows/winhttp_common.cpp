#include "platform/Windows/winhttp_common.h"

#include <wincrypt.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdlib>

#include "core/format.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/text.h"

namespace platform::winhttp {

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string ErrorText(DWORD code) {
  // The usual causes get a fixed text: Wine carries no message table for WinHTTP, and the
  // system's texts differ between Windows languages.
  const char* what = nullptr;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: what = "timed out"; break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: what = "host name not resolved"; break;
    case ERROR_WINHTTP_CANNOT_CONNECT: what = "cannot connect"; break;
    case ERROR_WINHTTP_CONNECTION_ERROR: what = "connection reset or closed"; break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: what = "invalid server response"; break;
    case ERROR_WINHTTP_OPERATION_CANCELLED: what = "operation cancelled"; break;
    case ERROR_WINHTTP_SECURE_FAILURE: what = "TLS failure"; break;
    case ERROR_WINHTTP_SECURE_INVALID_CA: what = "certificate signed by an unknown authority"; break;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: what = "certificate does not name the host"; break;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: what = "certificate expired or not yet valid"; break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: what = "unsupported scheme"; break;
    case ERROR_WINHTTP_INVALID_URL: what = "invalid url"; break;
    case ERROR_WINHTTP_HEADER_NOT_FOUND: what = "header not found"; break;
    case ERROR_NOT_ENOUGH_MEMORY: what = "out of memory"; break;
    default: break;
  }
  if (what) return core::Sprintf("%s (WinHTTP %d)", what, static_cast<int>(code));
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE mod = GetModuleHandleW(L"winhttp.dll");
  if (mod && code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD n = FormatMessageW(flags, mod, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf), 0,
                           nullptr);
  std::string text;
  if (n && buf) text = std::string(core::Trim(Narrow(std::wstring_view(buf, n)), core::Spaces::Ascii));
  if (buf) LocalFree(buf);
  if (text.empty()) return core::Sprintf("error %d", static_cast<int>(code));
  return core::Sprintf("%s (error %d)", text, static_cast<int>(code));
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The 4 or 16 bytes of an address literal; empty for a host name.
std::string AddressBytes(const std::string& text) {
  unsigned char b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) return std::string(reinterpret_cast<char*>(b), 4);
  if (inet_pton(AF_INET6, text.c_str(), b) == 1) return std::string(reinterpret_cast<char*>(b), 16);
  return {};
}

// True when the address lies in net/bits (both of one family).
bool InNetwork(const std::string& addr, const std::string& net, const std::string& bitsText) {
  std::string n = AddressBytes(net);
  if (n.empty() || n.size() != addr.size()) return false;
  unsigned long bits = std::strtoul(bitsText.c_str(), nullptr, 10);
  if (bits > addr.size() * 8) return false;
  for (std::size_t i = 0; i < addr.size() && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
    if ((static_cast<unsigned char>(addr[i]) & mask) != (static_cast<unsigned char>(n[i]) & mask)) return false;
  }
  return true;
}

// no_proxy: "*" alone names every host; otherwise entries separated by commas or blanks, each a
// host name that also covers its subdomains (a leading dot changes nothing), an address, or an
// address range in CIDR form. Letter case does not matter.
bool Bypasses(std::string_view list, std::string host) {
  if (core::Trim(list, core::Spaces::Ascii) == "*") return true;
  host = core::AsciiLower(host);
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  const std::string addr = AddressBytes(host);
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t j = list.find_first_of(", \t", i);
    if (j == std::string_view::npos) j = list.size();
    std::string tok = core::AsciiLower(list.substr(i, j - i));
    i = j + 1;
    if (!tok.empty() && tok.front() == '.') tok.erase(0, 1);
    if (tok.size() > 1 && tok.back() == '.') tok.pop_back();
    if (tok.size() > 2 && tok.front() == '[' && tok.back() == ']') tok = tok.substr(1, tok.size() - 2);
    if (tok.empty()) continue;
    if (!addr.empty()) {
      if (auto slash = tok.find('/'); slash != std::string::npos) {
        if (InNetwork(addr, tok.substr(0, slash), tok.substr(slash + 1))) return true;
        continue;
      }
      if (AddressBytes(tok) == addr) return true;
      continue;
    }
    if (host == tok || (host.size() > tok.size() && host.ends_with(tok) && host[host.size() - tok.size() - 1] == '.'))
      return true;
  }
  return false;
}

}  // namespace

core::Result<ProxyChoice> ChooseProxy(std::string_view explicitProxy, bool tls, std::string_view host) {
  std::string value(explicitProxy);
  if (value.empty()) {
    std::string noProxy = Env("no_proxy");
    if (noProxy.empty()) noProxy = Env("NO_PROXY");
    value = tls ? Env("https_proxy") : Env("http_proxy");
    if (value.empty() && tls) value = Env("HTTPS_PROXY");
    if (value.empty()) value = Env("all_proxy");
    if (value.empty()) value = Env("ALL_PROXY");
    if (!noProxy.empty() && Bypasses(noProxy, std::string(host))) {
      ProxyChoice direct;
      direct.kind = ProxyChoice::Kind::Direct;
      return direct;
    }
    if (value.empty()) return ProxyChoice{};
  }
  if (value.find("://") == std::string::npos) value = "http://" + value;
  // The proxy's URL may carry a password: error texts never show it.
  auto u = boost::urls::parse_uri(value);
  if (!u) return core::Failf("proxy: invalid url: %s", u.error().message());
  if (std::string scheme = core::AsciiLower(u->scheme()); scheme != "http")
    return core::Failf("proxy: unsupported scheme %q", scheme);
  std::string h = u->host_address();
  if (h.empty()) return core::Fail("proxy: invalid url: missing host");
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  ProxyChoice p;
  p.kind = ProxyChoice::Kind::Named;
  p.server = Wide(h + ":" + (u->has_port() && !u->port().empty() ? std::string(u->port()) : std::string("1080")));
  if (u->has_userinfo()) {
    p.user = Wide(u->user());
    p.password = Wide(u->password());
  }
  return p;
}

void ApplyProxyCredentials(HINTERNET request, const ProxyChoice& p) {
  if (p.kind != ProxyChoice::Kind::Named || p.user.empty()) return;
  (void)WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(p.user.c_str()),
                         static_cast<DWORD>(p.user.size()));
  (void)WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(p.password.c_str()),
                         static_cast<DWORD>(p.password.size()));
}

HINTERNET OpenSession(const ProxyChoice& p) {
  if (p.kind == ProxyChoice::Kind::Direct)
    return WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (p.kind == ProxyChoice::Kind::Named)
    return WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, p.server.c_str(), WINHTTP_NO_PROXY_BYPASS, 0);
  HINTERNET s = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!s) s = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  return s;
}

// ---------------------------------------------------------------------------------------------

core::Result<std::shared_ptr<const ExtraRoots>> ExtraRoots::Load(const std::string& pemFile) {
  auto pem = core::ReadFile(core::PathFromUTF8(pemFile));
  if (!pem) return core::Wrap("read CA file", pem.error());
  std::shared_ptr<ExtraRoots> roots(new ExtraRoots());
  roots->store_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (!roots->store_) return core::Failf("read CA file: %s", ErrorText(GetLastError()));
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = pem->find(kBegin); at != std::string::npos; at = pem->find(kBegin, at + 1)) {
    std::size_t end = pem->find(kEnd, at);
    if (end == std::string::npos) break;
    std::string block = pem->substr(at, end + kEnd.size() - at);
    DWORD n = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr,
                              nullptr))
      continue;
    std::string der(n, '\0');
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &n, nullptr, nullptr))
      continue;
    if (CertAddEncodedCertificateToStore(roots->store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), n,
                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      ++added;
  }
  if (added == 0) return core::Failf("read CA file: no certificate in %s", pemFile);
  return std::shared_ptr<const ExtraRoots>(std::move(roots));
}

ExtraRoots::~ExtraRoots() {
  if (store_) CertCloseStore(store_, 0);
}

core::Status ExtraRoots::Verify(HINTERNET request, std::string_view host) const {
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert)
    return core::Failf("tls: no server certificate: %s", ErrorText(GetLastError()));
  std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> certGuard(cert, &CertFreeCertificateContext);

  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, store_, &para, 0, nullptr, &chain) || !chain)
    return core::Failf("tls: certificate chain: %s", ErrorText(GetLastError()));
  std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> chainGuard(chain, &CertFreeCertificateChain);

  std::wstring name = Wide(host);
  auto check = [&](DWORD ignore) -> DWORD {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = ignore;
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) return GetLastError();
    return status.dwError;
  };
  DWORD err = check(0);
  if (err == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT) && chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
    // Not a system root: good only when the chain ends at one of ours. Names and dates are
    // still checked.
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    PCCERT_CONTEXT ours = CertFindCertificateInStore(store_, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
    if (ours) {
      CertFreeCertificateContext(ours);
      err = check(SECURITY_FLAG_IGNORE_UNKNOWN_CA);
    }
  }
  if (err == 0) return core::Ok();
  if (err == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT)) return core::Fail("tls: certificate signed by an unknown authority");
  if (err == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) return core::Failf("tls: certificate does not name %q", std::string(host));
  if (err == static_cast<DWORD>(CERT_E_EXPIRED)) return core::Fail("tls: certificate expired or not yet valid");
  return core::Failf("tls: certificate refused (0x%08x)", static_cast<unsigned>(err));
}

// ---------------------------------------------------------------------------------------------

bool Handles::Keep(HINTERNET& slot, HINTERNET h) {
  std::lock_guard l(mu_);
  if (aborted_) {
    if (h) WinHttpCloseHandle(h);
    return false;
  }
  slot = h;
  return true;
}

HINTERNET Handles::Get(HINTERNET& slot) {
  std::lock_guard l(mu_);
  return aborted_ ? nullptr : slot;
}

void Handles::Abort() {
  std::lock_guard l(mu_);
  aborted_ = true;
  for (HINTERNET* h : {&socket, &request, &connect, &session}) {
    if (*h) WinHttpCloseHandle(*h);
    *h = nullptr;
  }
}

bool Handles::Aborted() {
  std::lock_guard l(mu_);
  return aborted_;
}

int TimeoutMs(const core::Context& ctx, int capMs) {
  auto d = ctx.Deadline();
  if (!d) return capMs;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - core::Context::Clock::now()).count();
  // A few milliseconds past the deadline, so that the context has ended when the time-out hits.
  left += 20;
  return static_cast<int>(std::clamp<long long>(left, 1, capMs));
}

namespace {

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, void*, DWORD) {
  auto* hs = reinterpret_cast<Handles*>(context);
  if (!hs) return;
  int stage = 0;
  if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER) stage = Handles::kStageConnected;
  else if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || status == WINHTTP_CALLBACK_STATUS_REQUEST_SENT)
    stage = Handles::kStageSending;
  else return;
  int seen = hs->stage.load();
  while (seen < stage && !hs->stage.compare_exchange_weak(seen, stage)) {
  }
}

}  // namespace

void TrackProgress(HINTERNET request) {
  (void)WinHttpSetStatusCallback(request, &OnStatus,
                                 WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
}

void SetTimeouts(HINTERNET request, int ms) {
  (void)WinHttpSetTimeouts(request, ms, ms, ms, ms);
  // Not covered by WinHttpSetTimeouts: the wait for the head after the request went out.
  DWORD v = static_cast<DWORD>(ms);
  (void)WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &v, sizeof v);
}

}  // namespace platform::winhttp
