// App: the facade of one open core. It owns the engine and the change queue
// through which the host learns that something changed. The bridge builds it
// at open, starts it once and stops it once.
//
// mu_ and the engine's main lock are never held together, and mu_ is never
// held while a service request waits.
#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "core/facade/updates.h"
#include "core/facade/watchdog.h"
#include "core/id/config.h"
#include "core/sync/engine.h"
#include "core/id/identity.h"
#include "core/kit/slot.h"
#include "core/folder/recovered.h"

namespace tdx {

struct AppOptions {
  std::string Service;  // service base URL; empty: the configuration's
  Options Engine;       // the engine's ports and switches
};

struct AppSettings {
  // After the first change notice, further notices within this time are
  // folded into the same wake-up of the host.
  Dur changeSettle = 50ms;
  // The engine's time limits (tests shrink them).
  EngineSettings engine;
  WatchdogSettings watchdog;
  UpdateSettings updates;
  // The crash test hooks wait this long before they act.
  Dur crashTestDelay = 3s;
};

class App {
 public:
  static Result<std::shared_ptr<App>> OpenApp(const std::string& dataDir, AppOptions opt,
                                              AppSettings settings = {});
  ~App();

  void DefaultName(std::string name);
  bool WaitChanged(Dur d);
  void notify();
  Status Start();
  void Stop();
  // Runs the test hook named by TANDRELLE_CRASH_TEST ("hang", "fault",
  // "panic") on a task of its own; other values do nothing.
  void CrashTest();

  // Update checks.
  Status SetUpdateMode(const std::string& mode);
  void StartUpdateChecks(const std::string& version);
  Result<std::string> DownloadOffered(const std::string& os, const std::string& arch, const std::string& kind,
                                      const std::string& dir);

  // The whole state the host shows, as the "snapshot" JSON object.
  Json Snapshot();
  // A problem that forbids the folder, and a note to show before adding it;
  // at most one is non-empty.
  std::pair<std::string, std::string> CheckFolder(const std::string& path);
  Status AddFolder(const std::string& path);
  // mode "request": files on request; "": the core chooses; else all files.
  Status JoinFolderMode(const std::string& folderId, const std::string& path, const std::string& mode);
  Status RemoveFolder(const std::string& folderId);
  void RescanFolders();
  Status RenameDevice(const std::string& name);
  Status RemoveDevice(const std::string& deviceId);

  void CancelSignIn();
  Status SignOut();
  Status DeleteAccount();

  // Recovered files: the trash of this data directory and the folders synced now.
  std::vector<RecoveredFile> Recovered();
  Result<std::string> RestoreRecovered(const std::string& trashPath);
  Status DeleteRecovered(const std::string& path);

  Engine& engine() { return *eng_; }
  const Identity& identity() const { return *id_; }
  const std::string& dataDir() const { return dataDir_; }
  const AppOptions& options() const { return opt_; }

 private:
  App() = default;

  std::string dataDir_;
  AppOptions opt_;
  AppSettings settings_;
  std::shared_ptr<const Identity> id_;
  std::shared_ptr<Config> cfg_;
  Slot<bool> changed_;  // declared before eng_: the engine's notices post here until it is gone
  std::unique_ptr<Engine> eng_;
  std::unique_ptr<Watchdog> watchdog_;  // runs while the engine runs
  std::unique_ptr<updater> upd_;
  Signal testStop_;  // ends the crash test hook; the "hang" hook gives the engine's lock back
  Task crashTest_;
  std::mutex mu_;  // guards signErr_, signing_ (the service client and sign-in flow join here later)
  std::string signErr_;
  std::string signing_;
};

}  // namespace tdx
