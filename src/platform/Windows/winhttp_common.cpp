/*
 * Decides which proxy an exchange uses, opens the session for it, answers a proxy's logon
 * challenge, checks server certificates against extra roots, and lets one thread end another's
 * exchange. The ProxyChoice from ChooseProxy is used twice: OpenSession takes its kind and server,
 * and AnswerProxyChallenge takes its user and password once the proxy has asked. A request's
 * time-outs, status callback and logon policy have to be in place before it is sent, while Verify
 * needs a finished TLS handshake. Handles ties the threads together: its mutex guards the handles
 * and the count of running calls, and the status callback touches only the atomic Stage.
 */
#include "platform/Windows/winhttp_common.h"

#include <wincrypt.h>

#include <algorithm>

#include "core/format.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/text.h"
#include "platform/proxy_env.h"

namespace platform::winhttp {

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
  // The number stays in the text so that causes can be told apart in any language:
  // ERROR_WINHTTP_TIMEOUT gives "timed out (WinHTTP 12002)".
  if (what) return core::Sprintf("%s (WinHTTP %d)", what, static_cast<int>(code));
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE mod = GetModuleHandleW(L"winhttp.dll");
  // WinHTTP's own codes have their texts in winhttp.dll, not in the system's table, so the module
  // is searched too, but only for codes in its range and when it is loaded.
  if (mod && code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  // With ALLOCATE_BUFFER the system allocates the text and writes its address into buf, hence the
  // cast of a pointer to a pointer. The buffer has to go back through LocalFree. When there is no
  // US English text the call returns 0, and the bare number is reported below.
  DWORD n = FormatMessageW(flags, mod, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf), 0,
                           nullptr);
  std::string text;
  if (n && buf) text = std::string(core::Trim(Narrow(std::wstring_view(buf, n)), core::Spaces::Ascii));
  if (buf) LocalFree(buf);
  if (text.empty()) return core::Sprintf("error %d", static_cast<int>(code));
  return core::Sprintf("%s (error %d)", text, static_cast<int>(code));
}

// A proxy URL that cannot be parsed, whether explicit or from the environment, is returned as an
// error; the request never falls back to another route. The no_proxy test here runs only when
// neither source gave a proxy, so an explicit proxy is used even for a host that no_proxy names.
core::Result<ProxyChoice> ChooseProxy(std::string_view explicitProxy, bool tls, std::string_view host) {
  std::optional<ProxyEndpoint> named;
  if (!explicitProxy.empty()) {
    auto p = ParseProxyURL(explicitProxy);
    if (!p) return std::unexpected(p.error());
    named = std::move(*p);
  } else {
    auto p = ProxyFromEnvironment(tls, host);
    if (!p) return std::unexpected(p.error());
    if (!*p) {
      // No variable names a proxy: the system's settings, unless no_proxy names the host.
      if (NoProxyNames(host)) return ProxyChoice{ProxyChoice::Kind::Direct, {}, {}, {}};
      // A default ProxyChoice has the kind System.
      return ProxyChoice{};
    }
    named = std::move(**p);
  }
  ProxyChoice c;
  c.Kind = ProxyChoice::Kind::Named;
  c.Server = Wide(named->Authority());
  // The credentials travel apart from Server, because OpenSession passes Server to WinHTTP as the
  // proxy's name.
  if (named->HasCredentials) {
    c.User = Wide(named->User);
    c.Password = Wide(named->Password);
  }
  return c;
}

void NoAutomaticLogon(HINTERNET request) {
  DWORD never = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  (void)WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &never, sizeof never);
}

// Keeps no count of attempts: a proxy that turns the credentials down and asks again gets true
// again, so the caller has to limit the repeats.
bool AnswerProxyChallenge(HINTERNET request, const ProxyChoice& p) {
  DWORD supported = 0, first = 0, target = 0;
  // The query has an answer only after a 401 or 407 response. The target check keeps a server's
  // 401 from being given the proxy's password or the user's logon.
  if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target) || target != WINHTTP_AUTH_TARGET_PROXY) return false;
  if (!p.User.empty()) {
    // Ordered from strongest to weakest, and the first scheme on offer is the only one tried: a
    // proxy offering Basic and NTLM gets NTLM. Basic sends the password readable, so it comes
    // last.
    for (DWORD scheme : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_DIGEST,
                         WINHTTP_AUTH_SCHEME_BASIC})
      if (supported & scheme)
        return WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, p.User.c_str(), p.Password.c_str(), nullptr);
    return false;
  }
  // The logon of the user running the launcher, as a company proxy expects: allowed for this
  // request, whose proxy has just asked, and given to the proxy only (the target above).
  for (DWORD scheme : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM}) {
    if (!(supported & scheme)) continue;
    DWORD low = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
    (void)WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &low, sizeof low);
    // A null user and password stand for the default credentials of the current user. They work
    // only with the policy lowered just above, since NoAutomaticLogon blocks them.
    return WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr, nullptr);
  }
  return false;
}

HINTERNET OpenSession(const ProxyChoice& p) {
  if (p.Kind == ProxyChoice::Kind::Direct)
    return WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (p.Kind == ProxyChoice::Kind::Named)
    return WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, p.Server.c_str(), WINHTTP_NO_PROXY_BYPASS, 0);
  HINTERNET s = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  // The automatic access type is refused by systems older than Windows 8.1. If this second attempt
  // fails as well the result is null, which the caller has to check; otherwise the caller owns the
  // session.
  if (!s) s = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  return s;
}

// ---------------------------------------------------------------------------------------------

core::Result<std::shared_ptr<const ExtraRoots>> ExtraRoots::Load(const std::string& pemFile) {
  auto pem = core::ReadFile(core::PathFromUTF8(pemFile));
  if (!pem) return core::Wrap("read CA file", pem.error());
  // The constructor is private, so std::make_shared cannot reach it. Owning the object before the
  // store is opened means that each error return below also closes the store.
  std::shared_ptr<ExtraRoots> roots(new ExtraRoots());
  roots->store_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (!roots->store_) return core::Failf("read CA file: %s", ErrorText(GetLastError()));
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  // The search resumes one character after the last BEGIN, not after its END. If a first block has
  // lost its END line, the text up to the second block's END fails to decode, and the second BEGIN
  // is still found and read on its own.
  for (std::size_t at = pem->find(kBegin); at != std::string::npos; at = pem->find(kBegin, at + 1)) {
    std::size_t end = pem->find(kEnd, at);
    if (end == std::string::npos) break;
    std::string block = pem->substr(at, end + kEnd.size() - at);
    DWORD n = 0;
    // The first call only measures: it sets n to the decoded size, and the second fills a buffer
    // of that size. A block that fails either call is skipped, and the load fails only if no block
    // at all could be added.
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
  // The query hands over a reference of our own to the certificate. The guards release it and the
  // chain on each return path.
  std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> certGuard(cert, &CertFreeCertificateContext);

  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // Passing store_ here only helps to find issuers while the chain is built; it does not make them
  // trusted. That is decided further down.
  if (!CertGetCertificateChain(nullptr, cert, nullptr, store_, &para, 0, nullptr, &chain) || !chain)
    return core::Failf("tls: certificate chain: %s", ErrorText(GetLastError()));
  std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> chainGuard(chain, &CertFreeCertificateChain);

  std::wstring name = Wide(host);
  // Runs the TLS server policy on the chain and returns 0 or the error found; ignore holds the
  // SECURITY_FLAG_IGNORE bits to let pass. A policy call that itself fails returns its system
  // error, so it counts as a refusal.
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
    // CERT_FIND_EXISTING looks for this very certificate, so another one that merely carries the
    // same subject name does not match.
    PCCERT_CONTEXT ours = CertFindCertificateInStore(store_, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
    if (ours) {
      CertFreeCertificateContext(ours);
      // The first run reports one error only, and an unknown root can hide a wrong name or an
      // expired date. The second run lets the root pass and brings those out.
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
    // Nobody else has seen it yet.
    if (h) WinHttpCloseHandle(h);
    return false;
  }
  slot = h;
  return true;
}

bool Handles::Enter() {
  std::lock_guard l(mu_);
  if (aborted_) return false;
  ++users_;
  return true;
}

// With two calls running when Abort comes, the first Leave takes users_ from 2 to 1 and closes
// nothing; the second reaches 0 and closes the handles. The object must outlive each Use, because
// this locks its mutex.
void Handles::Leave() {
  std::lock_guard l(mu_);
  if (--users_ == 0 && aborted_) CloseLocked();
}

void Handles::Abort() {
  std::lock_guard l(mu_);
  aborted_ = true;
  if (users_ == 0) CloseLocked();
}

// Needs mu_ held and no call running. Handles are closed from the innermost outwards, the session
// last, and set to null, so a repeated Abort finds nothing left to close.
void Handles::CloseLocked() {
  for (HINTERNET* h : {&Socket, &Request, &Connect, &Session}) {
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
  // Never 0, which WinHTTP takes as no time limit. With a cap of 30000, a deadline 1500 ms away
  // gives 1520, and one 100 ms past gives -80, raised to 1. capMs must be at least 1 for the clamp
  // to be valid.
  return static_cast<int>(std::clamp<long long>(left, 1, capMs));
}

namespace {

// The context is the Handles pointer given to WinHttpSendRequest, so that object must live as long
// as the request can report. It is null for a request sent without one.
void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, void*, DWORD) {
  auto* hs = reinterpret_cast<Handles*>(context);
  if (!hs) return;
  int stage = 0;
  if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER) stage = Handles::kStageConnected;
  else if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || status == WINHTTP_CALLBACK_STATUS_REQUEST_SENT)
    stage = Handles::kStageSending;
  else return;
  int seen = hs->Stage.load();
  // Stage only moves forward: a late "connected", as from a new connection after a redirect,
  // leaves 2 in place. A failed exchange reloads seen, so the loop ends once another thread has
  // stored the same stage or a later one.
  while (seen < stage && !hs->Stage.compare_exchange_weak(seen, stage)) {
  }
}

}  // namespace

void TrackProgress(HINTERNET request) {
  (void)WinHttpSetStatusCallback(request, &OnStatus,
                                 WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
}

// Each step gets the whole of ms for itself: with 5000, a lookup of 4 s followed by a connect of 4
// s trips nothing. ms should be above 0, as TimeoutMs ensures.
void SetTimeouts(HINTERNET request, int ms) {
  (void)WinHttpSetTimeouts(request, ms, ms, ms, ms);
  // Not covered by WinHttpSetTimeouts: the wait for the head after the request went out.
  DWORD v = static_cast<DWORD>(ms);
  (void)WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &v, sizeof v);
}

}  // namespace platform::winhttp
