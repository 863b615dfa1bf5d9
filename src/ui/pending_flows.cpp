// Flows not wired yet. Each definition here moves to its own file when its flow is built.
#include "ui/app.h"

namespace ui {


void App::recheck() {}
void App::startUpdate() {}
void App::applySelfUpdate(const updater::FileEntry&) {}
void App::onProgress(const updater::Progress&) {}
App::LoginResult App::onLogin(const std::string&, const std::string&, bool) { return {false, "not available"}; }
void App::onLogout() {}
void App::onSelectServer(const std::string&) {}
void App::startServerPoll() {}
void App::stopServerPoll() {}
void App::serverPollLoop(const core::Context&) {}
void App::refreshServerStats(const core::Context&) {}
std::vector<serverDTO> App::mergeServers(const std::vector<auth::Server>&, const std::vector<servers::Snapshot>&) {
  return {};
}
void App::onPlay() {}
std::vector<std::string> App::composeGameArgs() { return {}; }
std::optional<std::vector<newsItemDTO>> App::fetchNews(std::int64_t) { return std::nullopt; }

}  // namespace ui
