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

bj::value newsRows(const std::optional<std::vector<app::newsItemDTO>>& rows) {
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

bj::value loginResult(const app::App::LoginResult& r) {
  bj::object o;
  o["ok"] = r.ok;
  if (!r.ok) o["error"] = r.error;
  return bj::value(std::move(o));
}

// The page functions, in the order the page's contract lists them.
core::Status bindPageFunctions(app::App& app, PageBridge& w) {
  app::App* a = &app;
  PageBridge* win = &w;
  using bridge::TypedDeferred;
  const std::pair<const char*, std::variant<BoundFunction, DeferredFunction>> fns[] = {
      // The three long flows run on tasks of their own; the page gets null at once.
      {"goRecheck", Typed<>([a] { a->runTask([a] { a->recheck(); }); })},
      {"goStartUpdate", Typed<>([a] { a->runTask([a] { a->startUpdate(); }); })},
      {"goPlay", Typed<>([a] { a->runTask([a] { a->onPlay(); }); })},
      // The loop ends once this call has returned; its promise is left unsettled, the page closes.
      {"goQuit", Typed<>([win] { win->Dispatch([win] { win->Terminate(); }); })},
      {"goDragWindow", Typed<>([win] { platform::DragWindow(win->NativeHandle()); })},
      {"goMinimize", Typed<>([win] { platform::MinimizeWindow(win->NativeHandle()); })},
      // The news and the sign-in wait on the network (up to 8 and 10 s): on tasks of the
      // controller, so that the window keeps painting and answering; the page's promise settles
      // when they end.
      {"goFetchNews", TypedDeferred<std::int64_t>([a](std::int64_t limit, Reply reply) {
         a->startFetchNews(limit, [reply](const std::optional<std::vector<app::newsItemDTO>>& rows) {
           reply(bridge::Encode(newsRows(rows)));
         });
       })},
      {"goLogin", TypedDeferred<std::string, std::string, bool>(
                      [a](std::string login, std::string password, bool remember, Reply reply) {
                        a->startLogin(std::move(login), std::move(password), remember,
                                      [reply](const app::App::LoginResult& r) { reply(bridge::Encode(loginResult(r))); });
                      })},
      {"goLogout", Typed<>([a] { a->onLogout(); })},
      {"goSelectServer", Typed<std::string>([a](std::string id) { a->onSelectServer(id); })},
      {"goSetLocale", Typed<std::string>([a](std::string code) { a->onSetLocale(code); })},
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
  auto url = startAssetServer();
  if (!url) return core::Wrap("start asset server", url.error());

  platform::WindowOptions opts;
  opts.title = title;
  opts.width = 1200;
  opts.height = 700;
  opts.devTools = false;
  auto created = platform::CreateWebViewHost(opts);
  if (!created) {
    const core::Error e = platform::WebViewUnavailable(created.error());
    core::Logf("[ui] %s (%s)", e.text(), created.error().text());
    platform::ShowErrorBox(title, e.text());
    return core::Fail(e);
  }
  const std::string trustedOrigin = url->substr(0, url->size() - 1);  // "http://127.0.0.1:PORT"
  PageBridge bridge(std::move(*created), trustedOrigin);
  PageBridge* w = &bridge;

  // On every way out: first no more pushes reach the window, then it closes.
  Port port(*w);
  struct Closer {
    app::App* app;
    PageBridge* w;
    platform::WindowClaim* claim;
    ~Closer() {
      if (claim) claim->OnRaise(nullptr);
      app->attachWindow(nullptr);
      w->Destroy();
    }
  } closer{&app, w, claim};
  app.attachWindow(&port);
  if (claim)
    claim->OnRaise([w] {
      w->Dispatch([w] {
        platform::PresentWindow(w->NativeHandle());
        core::Logf("[ui] another start of this installation: window brought forward");
      });
    });

  platform::MakeFrameless(w->NativeHandle());
  if (auto st = bindPageFunctions(app, *w); !st) return st;
  // A page that lost its process and was loaded again starts from its built-in texts: it gets
  // the whole state again. One that keeps losing it ends the launcher with the reason.
  std::optional<core::Error> pageLost;
  w->OnPageLost(
      [&app] {
        core::Logf("[ui] page loaded again, state sent");
        app.setState([](app::uiState&) {});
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
