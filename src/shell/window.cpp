#include "shell/window.h"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/json.hpp>

#include "app/app.h"
#include "core/log.h"
#include "platform/webview.h"
#include "shell/asset_server.h"
#include "shell/bridge.h"
#include "shell/typed_args.h"

namespace shell {

namespace {

namespace bj = boost::json;
using bridge::Typed;

bj::value NewsRows(const std::optional<std::vector<app::NewsItemDto>>& rows) {
  if (!rows || rows->empty()) return nullptr;
  bj::array a;
  a.reserve(rows->size());
  for (const auto& r : *rows) {
    bj::object o;
    o["id"] = r.ID;
    o["title"] = r.Title;
    o["body"] = r.Body;
    o["author"] = r.Author;
    o["image_url"] = r.ImageURL;
    o["published_at"] = r.PublishedAt;
    a.emplace_back(std::move(o));
  }
  return a;
}

bj::value LoginResult(const app::App::LoginResult& r) {
  bj::object o;
  o["ok"] = r.Ok;
  if (!r.Ok) o["error"] = r.Error;
  return bj::value(std::move(o));
}

// The page functions, in the order the page's contract lists them.
core::Status BindPageFunctions(app::App& app, PageBridge& w) {
  app::App* a = &app;
  PageBridge* win = &w;
  using bridge::TypedDeferred;
  const std::pair<const char*, std::variant<BoundFunction, DeferredFunction>> fns[] = {
      // The three long flows run on tasks of their own; the page gets null at once.
      {"goRecheck", Typed<>([a] { a->RunTask([a] { a->Recheck(); }); })},
      {"goStartUpdate", Typed<>([a] { a->RunTask([a] { a->StartUpdate(); }); })},
      {"goPlay", Typed<>([a] { a->RunTask([a] { a->OnPlay(); }); })},
      // The loop ends once this call has returned; its promise is left unsettled, the page closes.
      {"goQuit", Typed<>([win] { win->Dispatch([win] { win->Terminate(); }); })},
      {"goDragWindow", Typed<>([win] { platform::DragWindow(win->NativeHandle()); })},
      {"goMinimize", Typed<>([win] { platform::MinimizeWindow(win->NativeHandle()); })},
      // The news and the sign-in wait on the network (up to 8 and 10 s): on tasks of the
      // controller, so that the window keeps painting and answering; the page's promise settles
      // when they end.
      {"goFetchNews", TypedDeferred<std::int64_t>([a](std::int64_t limit, Reply reply) {
         a->StartFetchNews(limit, [reply](const std::optional<std::vector<app::NewsItemDto>>& rows) {
           reply(bridge::Encode(NewsRows(rows)));
         });
       })},
      {"goLogin", TypedDeferred<std::string, std::string, bool>(
                      [a](std::string login, std::string password, bool remember, Reply reply) {
                        a->StartLogin(std::move(login), std::move(password), remember,
                                      [reply](const app::App::LoginResult& r) { reply(bridge::Encode(LoginResult(r))); });
                      })},
      {"goLogout", Typed<>([a] { a->OnLogout(); })},
      {"goSelectServer", Typed<std::string>([a](std::string id) { a->OnSelectServer(id); })},
      {"goSetLocale", Typed<std::string>([a](std::string code) { a->OnSetLocale(code); })},
  };
  for (const auto& [name, fn] : fns) {
    const core::Status st = std::visit(
        [&w, name](const auto& f) {
          if constexpr (std::is_same_v<std::decay_t<decltype(f)>, BoundFunction>) return w.Bind(name, f);
          else return w.BindDeferred(name, f);
        },
        fn);
    if (!st) return st;
  }
  return core::Ok();
}

// The controller's view of the window.
class Port final : public app::PagePort {
 public:
  explicit Port(PageBridge& w) : w_(w) {}
  void Dispatch(std::function<void()> action) override { w_.Dispatch(std::move(action)); }
  void Push(std::function<app::PagePush()> snapshot) override { w_.Push(std::move(snapshot)); }
  void Terminate() override { w_.Terminate(); }

 private:
  PageBridge& w_;
};

}  // namespace

core::Status RunWindow(app::App& app, const std::string& title, const std::function<void(PageBridge&)>& opened,
                       platform::WindowClaim* claim) {
  auto url = StartAssetServer();
  if (!url) return core::Wrap("start asset server", url.error());

  platform::WindowOptions opts;
  opts.Title = title;
  opts.Width = 1200;
  opts.Height = 700;
  opts.DevTools = false;
  opts.Background = kPageBackground;
  auto created = platform::CreateWebViewHost(opts);
  if (!created) {
    const core::Error e = platform::WebViewUnavailable(created.error());
    core::Logf("[ui] %s (%s)", e.Text(), created.error().Text());
    platform::ShowErrorBox(title, e.Text());
    return core::Fail(e);
  }
  const std::string trustedOrigin = url->substr(0, url->size() - 1);  // "http://127.0.0.1:PORT"
  PageBridge bridge(std::move(*created), trustedOrigin);
  PageBridge* w = &bridge;

  // On every way out: first no more pushes reach the window, then it closes.
  Port port(*w);
  struct Closer {
    app::App* App;
    PageBridge* W;
    platform::WindowClaim* Claim;
    ~Closer() {
      if (Claim) Claim->OnRaise(nullptr);
      App->AttachWindow(nullptr);
      W->Destroy();
    }
  } closer{&app, w, claim};
  app.AttachWindow(&port);
  if (claim)
    claim->OnRaise([w] {
      w->Dispatch([w] {
        platform::PresentWindow(w->NativeHandle());
        core::Logf("[ui] another start of this installation: window brought forward");
      });
    });

  platform::MakeFrameless(w->NativeHandle());
  if (auto st = BindPageFunctions(app, *w); !st) return st;
  // A page that lost its process and was loaded again starts from its built-in texts: it gets
  // the whole state again. One that keeps losing it ends the launcher with the reason.
  std::optional<core::Error> pageLost;
  w->OnPageLost(
      [&app] {
        core::Logf("[ui] page loaded again, state sent");
        app.SetState([](app::UiState&) {});
      },
      [&pageLost](const core::Error& e) { pageLost = e; });
  if (opened) opened(*w);
  w->Navigate(*url);
  core::Logf("[ui] window open, page at %s", *url);
  w->Run();
  core::Logf("[ui] window closed");
  if (pageLost) return core::Fail(*pageLost);
  return core::Ok();
}

}  // namespace shell
