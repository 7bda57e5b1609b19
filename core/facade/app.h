// App: the facade of one open core. It owns the engine, the rendezvous-service
// client, a running browser sign-in, the account token and the change queue
// through which the host learns that something changed. The bridge builds it
// at open, starts it once and stops it once.
//
// mu_ and the engine's main lock are never held together, and mu_ is never
// held while a service request or an HTTP request waits.
//
// Tasks: the account-token task (it outlives Stop and ends by its own
// condition or when the facade goes) and one waiter per browser sign-in;
// the destructor ends and joins them.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/facade/updates.h"
#include "core/facade/watchdog.h"
#include "core/id/config.h"
#include "core/sync/engine.h"
#include "core/sync/engine_settings.h"
#include "core/id/identity.h"
#include "core/kit/slot.h"
#include "core/kit/task.h"
#include "core/facade/email_account.h"
#include "core/facade/recovered_files.h"
#include "core/folder/recovered.h"
#include "core/service/account.h"
#include "core/service/service.h"
#include "core/service/signin.h"
#include "core/sync/listings.h"

namespace tdx {

class CleanPath;  // clean_path.h

namespace test {
class AppAccess;
}

struct AppOptions {
  std::string service;  // service base URL; empty: the configuration's
  Options engine;       // the engine's ports and switches
};

struct AppSettings {
  // After the first change notice, further notices within this time are
  // folded into the same wake-up of the host.
  Dur changeSettle = 50ms;
  // The engine's time limits (tests shrink them).
  EngineSettings engine;
  // The account token: kept this long, and the token task's rhythm.
  Dur tokenKeep = 600s;      // a cached token older than this is renewed at its next use
  Dur tokenPass = 15s;       // the token task looks again this long after each pass
  Dur tokenPush = 600s;      // and pushes at least this often while connected
  Dur tokenPushLimit = 30s;  // one push, the renewal included
  Dur signInWait = 600s;     // a browser sign-in waits this long for the answer
  Dur deleteWait = 5s;       // deleting the account waits this long for the client's end
  SignInSettings signIn;
  WatchdogSettings watchdog;
  ListingSettings listings;
  UpdateSettings updates;
  // The crash test hooks wait this long before they act.
  Dur crashTestDelay = 3s;
};

class App {
 public:
  static Result<std::shared_ptr<App>> OpenApp(const std::string& dataDir, AppOptions opt,
                                              AppSettings settings = {});
  ~App();

  // Fails only when the configuration cannot be saved (the name is kept in
  // memory then).
  Status DefaultName(std::string name);
  bool WaitChanged(Dur d);
  Status Start();
  void Stop();
  // Runs the test hook named by TANDRELLE_CRASH_TEST ("hang", "fault",
  // "panic") on a task of its own; other values do nothing.
  void CrashTest();

  // Update checks: the mode, the checks' start and the offered download.
  Updater& updates() { return *upd_; }

  // The whole state the host shows, as the "snapshot" JSON object.
  Json Snapshot();
  // A problem that forbids the folder, and a note to show before adding it
  // (the one walk of the folder); at most one is non-empty.
  std::pair<std::string, std::string> CheckFolder(const std::string& path);
  Status AddFolder(const std::string& path);
  // A folder served by a registered source ("source:" and its name); an
  // empty label takes the name.
  Status AddSourceFolder(const std::string& path, const std::string& label);
  // Starts writing the listing tree into dir (nothing for an empty dir);
  // it runs until the facade stops.
  void StartListings(const std::string& dir);
  // mode "request": files on request; "": the core chooses; else all files.
  Status JoinFolderMode(const std::string& folderId, const std::string& path, const std::string& mode);
  Status RemoveFolder(const std::string& folderId);
  void RescanFolders();
  Status RenameDevice(const std::string& name);
  Status RemoveDevice(const std::string& deviceId);

  // Starts a browser sign-in; the authorization address to open.
  Result<std::string> BeginSignIn(const std::string& provider);
  void CancelSignIn();
  Status SignOut();
  Status DeleteAccount();

  // Sign-in with an identity token ("test_sign_in", "apple_sign_in").
  Status SignInWithToken(const std::string& token);
  Status SignInWithApple(const std::string& token, const std::string& code);
  // E-mail sign-in and preferences.
  EmailAccount& email() { return *email_; }

  // Recovered files: the trash of this data directory and the folders synced now.
  RecoveredFiles& recovered() { return *recovered_; }

  Engine& engine() { return *eng_; }
  // Files kept on request: what the interface lists, fetches, pins and frees.
  FilesOnRequest& filesOnRequest() { return eng_->onRequest(); }
  const Identity& identity() const { return *id_; }

 private:
  friend class test::AppAccess;

  App() = default;

  // Posts a change to the host.
  void notify();
  // What forbids raw (cleaned: path) as a folder of its own, without a walk
  // and apart from the folders here, which the engine's add refuses itself.
  std::string pathProblem(const std::string& raw, const CleanPath& path) const;
  // The account token: the cached one, or a renewed one.
  Result<std::string> accountToken(const Context& ctx);
  // How many cores of this process are started and not yet stopped, and the
  // most there ever were at once (tests hold the one-owner rule to it).
  static int Running();
  static int PeakRunning();

  // Whether an account of the account server is signed in.
  bool AccountSignedIn();
  // The service client, or "Not signed in.".
  Result<std::shared_ptr<Service>> service();

  void startService();
  // The service base URL, trailing "/" removed (the built-in one when none is set).
  std::string serviceBase() const;
  Status signInWith(const std::string& provider, const std::string& token, const std::string& code);
  Status accountSignIn(const Context& ctx, const std::string& provider, const std::string& idToken,
                       const std::string& appleCode, bool browser);
  Status joinMesh(const Context& ctx, const std::string& token, const std::string& provider,
                  const std::string& display);
  Status completeSignIn(const RegisterResult& r, const std::string& provider, const std::string& display);
  void setAccountToken(const std::string& token);
  void startTokenLoop();
  void tokenLoop();
  void accountSignOut();
  Status accountDelete();

  std::string dataDir_;
  AppOptions opt_;
  AppSettings settings_;
  std::shared_ptr<const Identity> id_;
  std::shared_ptr<Config> cfg_;
  Slot<bool> changed_;  // declared before eng_: the engine's notices post here until it is gone
  std::shared_ptr<TrashCount> trashCount_;  // what the snapshot shows as "recovered"
  std::unique_ptr<Engine> eng_;
  std::unique_ptr<Watchdog> watchdog_;  // runs while the engine runs
  std::unique_ptr<Updater> upd_;
  std::unique_ptr<RecoveredFiles> recovered_;
  std::unique_ptr<EmailAccount> email_;
  std::unique_ptr<ListingWriter> listings_;  // while a listing tree is written
  Signal testStop_;  // ends the crash test hook; the "hang" hook gives the engine's lock back
  Task crashTest_;
  std::mutex mu_;  // guards svc_, flow_, retired_, signErr_, signing_, acctToken_, acctAt_, tokenLoop_
  std::shared_ptr<Service> svc_;
  std::shared_ptr<SignInFlow> flow_;
  // Clients replaced or closed; their loops are joined when the facade stops.
  std::vector<std::shared_ptr<Service>> retired_;
  std::string signErr_;
  std::string signing_;
  std::string acctToken_;
  Mono acctAt_{};
  bool tokenLoop_ = false;
  Signal gone_;       // the facade is going: the token task ends
  TaskGroup tasks_;   // the token task and sign-in waiters
  std::atomic<bool> counted_{false};  // this core is one of Running()
};

}  // namespace tdx
