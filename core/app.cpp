/*
 * Opens the application object over one data directory and passes its calls on to the engine. The
 * identity is loaded first because the configuration is loaded for its ID; the engine then shares
 * both objects. The engine's change callback and the edits made here post to one signal, which
 * WaitChanged turns into a single wake-up per burst. Configuration edits go through the engine's
 * withConfig, so they run under its lock.
 */
#include "core/app.h"

#include <thread>

#include "core/kit/log.h"

namespace tdx {

Result<std::shared_ptr<App>> App::OpenApp(const std::string& dataDir, AppOptions opt, AppSettings settings) {
  auto id = LoadIdentity(dataDir);
  if (!id) return fail(id.error());
  auto cfg = LoadConfig(dataDir, (*id)->ID);
  if (!cfg) return fail(cfg.error());

  std::shared_ptr<App> app(new App());
  app->dataDir_ = dataDir;
  app->opt_ = std::move(opt);
  app->settings_ = settings;
  app->id_ = *id;
  app->cfg_ = std::make_shared<Config>(std::move(*cfg));
  if (app->opt_.Service.empty()) app->opt_.Service = app->cfg_->service;

  Options eo = app->opt_.Engine;
  eo.DataDir = dataDir;
  eo.identity = app->id_;
  eo.config = app->cfg_;
  // A raw pointer, since a shared one would make the application and its engine keep each other
  // alive. The engine is reset in the destructor, before the object goes.
  App* raw = app.get();
  eo.OnUpdate = [raw] { raw->notify(); };
  app->eng_ = std::make_unique<Engine>(std::move(eo));
  return app;
}

App::~App() {
  Stop();
  eng_.reset();  // joins the engine's change-notice tasks while changed_ still exists
}

void App::DefaultName(std::string name) {
  auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!name.empty() && isSpace(name.back())) name.pop_back();
  size_t start = 0;
  while (start < name.size() && isSpace(name[start])) ++start;
  name.erase(0, start);
  if (name.empty()) return;
  if (name.size() > 64) name.resize(64);
  // Only an empty or placeholder name is replaced, so a name that was chosen survives later
  // starts.
  eng_->withConfig([&](Config& c) {
    if (c.name.empty() || c.name == "localhost" || c.name == "machine") {
      c.name = name;
      (void)c.save();
    }
  });
}

void App::notify() { changed_.post(true); }

bool App::WaitChanged(Dur d) {
  if (!changed_.takeFor(d)) return false;
  Clock::real().sleepFor(settings_.changeSettle);
  // Drops what was posted during the sleep, so a burst wakes the caller once. A later post stays
  // for the next call.
  changed_.tryTake();
  return true;
}

Status App::Start() {
  if (auto r = eng_->Start(); !r) return r;
  return {};
}

void App::Stop() {
  if (eng_) eng_->Stop();
}

void App::CancelSignIn() {}

Status App::SignOut() {
  eng_->withConfig([](Config& c) {
    c.account.reset();
    c.removed = false;
    (void)c.save();
  });
  // Outside withConfig, because SetDevices takes the same non-recursive lock.
  eng_->SetDevices({});
  notify();
  return {};
}

Status App::DeleteAccount() { return fail("Not signed in."); }

std::vector<RecoveredFile> App::Recovered() {
  return tdx::Recovered(dataDir_, eng_->withConfig([](Config& c) { return c.folders; }));
}

Result<std::string> App::RestoreRecovered(const std::string& trashPath) {
  auto restored = tdx::RestoreRecovered(dataDir_, eng_->withConfig([](Config& c) { return c.folders; }), trashPath);
  if (restored) notify();
  return restored;
}

Status App::DeleteRecovered(const std::string& path) {
  Status deleted = tdx::DeleteRecovered(dataDir_, path);
  notify();
  return deleted;
}

}  // namespace tdx
