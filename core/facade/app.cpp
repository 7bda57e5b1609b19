/*
 * Binds the engine, the service client, the updater, the recovered files and the sign-ins into one
 * application object. OpenApp builds them around a shared identity, configuration and trash
 * counter; Start runs the engine and, for a signed-in device, the service client. Changes from all
 * of them meet in notify, WaitChanged wakes the host, and Snapshot gives it the new state as JSON.
 * The lock mu_ guards the client and sign-in state and is released before a client is waited for,
 * so replaced clients collect in retired_ until Stop joins them.
 */
#include "core/facade/app.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/kit/clean_path.h"
#include "core/kit/fsx.h"
#include "core/kit/log.h"
#include "core/kit/utf8.h"
#include "core/net/lan.h"
#include "core/kit/platform.h"
#include "core/folder/safety.h"
#include "core/folder/source.h"
#include "core/kit/json.h"

namespace tdx {

namespace {

// 2^30 bytes, which is 1 GiB.
constexpr int64_t kPhoneOnRequestAbove = int64_t(1) << 30;

// Shared by all the application objects in the process, not counted per object.
std::atomic<int> running{0};
std::atomic<int> peakRunning{0};

// The bare prefix is no source; at least one character must follow it.
bool isSource(const std::string& path) { return path.size() > kSourcePrefix.size() && path.starts_with(kSourcePrefix); }

}  // namespace

Result<std::shared_ptr<App>> App::OpenApp(const std::string& dataDir, AppOptions opt, AppSettings settings) {
  auto id = LoadIdentity(dataDir);
  if (!id) return fail(id.error());
  auto cfg = LoadConfig(dataDir, (*id)->id);
  if (!cfg) return fail(cfg.error());

  std::shared_ptr<App> app(new App());
  app->dataDir_ = dataDir;
  app->opt_ = std::move(opt);
  // The first walk of the trash; moves in and out keep the count between walks.
  app->trashCount_ = std::make_shared<TrashCount>();
  app->trashCount_->set(countTrash(dataDir));
  // One counter serves the folders, the trash, the recovered files and Snapshot. It has to be in
  // the settings before they are copied into settings_ and passed to the engine.
  settings.engine.folder.trashCount = app->trashCount_;
  settings.engine.trash.count = app->trashCount_;
  app->settings_ = settings;
  app->id_ = *id;
  app->cfg_ = std::make_shared<Config>(std::move(*cfg));
  if (app->opt_.service.empty()) app->opt_.service = app->cfg_->service;

  Options eo = app->opt_.engine;
  eo.dataDir = dataDir;
  eo.identity = app->id_;
  eo.config = app->cfg_;
  App* raw = app.get();
  // Raw pointers in the callbacks avoid an ownership cycle that would keep the application alive
  // for good. They stay valid because the destructor resets the engine, the updater and the
  // recovered files while the object still exists.
  eo.onUpdate = [raw] { raw->notify(); };
  app->eng_ = std::make_unique<Engine>(std::move(eo), settings.engine);
  Engine* eng = app->eng_.get();
  app->upd_ = std::make_unique<Updater>(
      settings.updates, [eng] { return eng->withConfig([](Config& c) { return c.updates; }); },
      [eng](const std::string& mode) {
        return eng->withConfig([&](Config& c) {
          // "tell" is stored as an empty text, and Snapshot turns the empty text back into "tell".
          c.updates = mode == "tell" ? std::string() : mode;
          return c.save();
        });
      },
      [raw] { raw->notify(); });
  app->recovered_ = std::make_unique<RecoveredFiles>(dataDir, *eng, app->trashCount_, [raw] { raw->notify(); });
  EmailAccount::Hooks email;
  email.service = app->opt_.service;
  email.id = app->id_;
  email.deviceName = [eng] { return eng->withConfig([](Config& c) { return c.name; }); };
  // An email sign-in thus takes the same join as the other providers, with the address as the
  // displayed name.
  email.join = [raw](const Context& ctx, const std::string& token, const std::string& address) {
    return raw->joinMesh(ctx, token, "email", address);
  };
  email.signedIn = [raw] { return raw->AccountSignedIn(); };
  email.token = [raw](const Context& ctx) { return raw->accountToken(ctx); };
  app->email_ = std::make_unique<EmailAccount>(std::move(email));
  return app;
}

// The order matters: closing gone_ wakes the token loop and a waiting sign-in, the join lets them
// finish, and only then do the objects go that they use. The engine goes last because the updater
// and the recovered files refer to it.
App::~App() {
  Stop();
  gone_.close();
  tasks_.joinAll();
  upd_.reset();
  recovered_.reset();
  eng_.reset();  // joins the engine's change-notice tasks while changed_ still exists
}

Status App::DefaultName(std::string name) {
  name = trimSpace(name);
  if (name.empty()) return {};
  // A cut inside a character would grow past 64 bytes once the broken
  // bytes are replaced on the wire, and peers drop such a state.
  name = cutUtf8(name, 64);
  return eng_->withConfig([&](Config& c) -> Status {
    // Replaces only an empty or placeholder name, so a chosen one is kept. A failed save is
    // returned to the caller.
    if (c.name.empty() || c.name == "localhost" || c.name == "machine") {
      c.name = name;
      return c.save();
    }
    return {};
  });
}

void App::notify() { changed_.post(true); }

bool App::WaitChanged(Dur d) {
  if (!changed_.takeFor(d)) return false;
  Clock::real().sleepFor(settings_.changeSettle);
  // Takes the post that arrived while settling, so a burst of changes returns once. A change after
  // this line wakes the next call.
  changed_.tryTake();
  return true;
}

Status App::Start() {
  if (auto r = eng_->Start(); !r) return r;
  // The exchange counts an object once, even if Start is called again before Stop.
  if (!counted_.exchange(true)) {
    int now = ++running;
    // Raises the peak without a lock. A failed exchange reloads peak: with now at 3 and another
    // thread storing 4, peak becomes 4, 3 > 4 is false and the loop ends with the higher value
    // kept.
    for (int peak = peakRunning.load(); now > peak && !peakRunning.compare_exchange_weak(peak, now);) {
    }
  }
  Engine* eng = eng_.get();
  watchdog_ = std::make_unique<Watchdog>([eng] { eng->probeLocks(); }, dataDir_, settings_.watchdog);
  watchdog_->start(eng_->stopSignal());
  // Only two flags leave the engine's lock; the starts below run after its release. The token loop
  // needs a signed-in device whose account carries the umbrek flag.
  auto [run, umbrek] = eng_->withConfig([](Config& c) {
    bool go = c.account.has_value() && !c.removed;
    return std::pair{go, go && c.account->umbrek};
  });
  if (run) {
    startService();
    if (umbrek) startTokenLoop();
  }
  return {};
}

// Shared state is taken out under mu_, then everything is closed, and the joins come last. A
// second call finds no client and an empty retired list, so it joins no client twice.
void App::Stop() {
  // The crash test hook first: a "hang" gives the engine's lock back, so the
  // engine can stop and a waiting probe can finish.
  testStop_.close();
  crashTest_.join();
  if (upd_) upd_->stop();
  std::shared_ptr<Service> svc;
  std::shared_ptr<SignInFlow> flow;
  std::vector<std::shared_ptr<Service>> retired;
  {
    std::lock_guard lk(mu_);
    svc = std::move(svc_);
    svc_.reset();
    flow = flow_;
    retired.swap(retired_);
  }
  if (flow) flow->Cancel();
  if (svc) svc->Close();
  if (listings_) listings_->stop();
  if (eng_) eng_->Stop();
  // Undoes only a Start that was counted, so repeated stops cannot push the number below the true
  // one.
  if (counted_.exchange(false)) --running;
  // Joined after the engine has stopped, because the watchdog was started with the engine's stop
  // signal.
  if (watchdog_) watchdog_->join();
  // Every client's loop ends soon after its close; none outlives the facade.
  if (svc) svc->join();
  for (const auto& r : retired) r->join();
}

// Closes and replaces the client under mu_, so other threads see either the old or the new one.
// The old one moves to retired_ for Stop to join.
void App::startService() {
  {
    std::lock_guard lk(mu_);
    if (svc_) {
      svc_->Close();
      retired_.push_back(svc_);
    }
    svc_ = eng_->StartService(opt_.service);
  }
  notify();
}

// Returns a shared copy, so the caller can make a slow request without holding mu_, and the client
// outlives its replacement.
Result<std::shared_ptr<Service>> App::service() {
  std::lock_guard lk(mu_);
  if (!svc_) return fail("Not signed in.");
  return svc_;
}

// Does nothing unless the variable holds one of the three known words. The fault then comes from a
// separate task after a delay.
void App::CrashTest() {
  const char* v = std::getenv("TANDRELLE_CRASH_TEST");
  std::string what = v ? v : "";
  if (what != "hang" && what != "fault" && what != "panic") return;
  crashTest_.start("crash-test", [this, what] {
    // True means that Stop closed the signal during the delay, so the test is dropped.
    if (testStop_.waitFor(settings_.crashTestDelay)) return;
    if (what == "hang") {
      // Waits inside withConfig and so holds the engine's lock, which is what the watchdog's probe
      // should notice. Closing testStop_ lets it go.
      eng_->withConfig([&](Config&) { testStop_.wait(); });
    } else if (what == "fault") {
      // A write to a page that allows no access: a real memory-access fault.
      void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      *static_cast<volatile int*>(page) = 1;
    } else {
      try {
        throw std::runtime_error("TANDRELLE_CRASH_TEST=panic");
      } catch (...) {
        // Called inside the handler, so the thrown exception is still the current one and a
        // terminate handler can read its text.
        std::terminate();
      }
    }
  });
}

int App::Running() { return running.load(); }
int App::PeakRunning() { return peakRunning.load(); }

// Builds the host's whole view. The configuration values are copied in a single withConfig, so
// they agree with each other, and the slower queries that follow run without that lock.
Json App::Snapshot() {
  Engine& e = *eng_;
  Json j = Json::object();
  bool signedIn = false, removed = false;
  std::optional<Account> account;
  std::string name, updates;
  e.withConfig([&](Config& c) {
    // A removed device can still have an account: signed_in is then false while removed is true
    // and the account is still written.
    signedIn = c.account.has_value() && !c.removed;
    removed = c.removed;
    account = c.account;
    name = c.name;
    // Any value other than "auto" and "off", the empty one included, reads as "tell".
    updates = (c.updates == "auto" || c.updates == "off") ? c.updates : "tell";
  });
  j["signed_in"] = signedIn;
  j["removed"] = removed;
  if (account) j["account"] = account->toJson();
  j["device_id"] = id_->id;
  j["device_name"] = name;
  Json providers = Json::array();
  for (const Provider& p : Providers()) providers.push_back(Json{{"id", p.id}, {"name", p.name}});
  j["providers"] = std::move(providers);
  std::shared_ptr<Service> svc;
  {
    std::lock_guard lk(mu_);
    putStr(j, "signing_in", signing_);
    putStr(j, "sign_in_error", signErr_);
    svc = svc_;
  }
  Json service = Json{{"connected", false}};
  if (svc) {
    auto [connected, err] = svc->Connected();
    service["connected"] = connected;
    putStr(service, "error", err);
  }
  j["service"] = std::move(service);

  // Names of the other devices that announce each folder.
  auto holders = e.folderHolders();

  Json folders = Json::array();
  for (const auto& f : e.Folders()) {
    Json v = Json::object();
    std::string status = e.StatusOf(f->folder().id);
    const Folder& rec = f->folder();
    v["id"] = rec.id;
    v["label"] = rec.label;
    v["path"] = rec.path;
    bool source = isSource(rec.path);
    bool missing = false;
    // A source has no directory on disk, so testing its path would wrongly report it as missing.
    if (!source) {
      struct stat st{};
      missing = ::stat(rec.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
    }
    // A lost directory overrides the engine's status, which may still describe the last known
    // state.
    v["status"] = missing ? std::string("Folder not found") : status;
    auto sum = f->summary();
    v["files"] = sum.files;
    v["bytes"] = sum.bytes;
    // Indexing adds an empty list for a folder that no other device holds, and that list is
    // written as null.
    auto& on = holders[rec.id];
    std::sort(on.begin(), on.end());
    v["on_devices"] = on.empty() ? Json(nullptr) : Json(on);
    putBool(v, "missing", missing);
    putBool(v, "on_request", sum.onRequest);
    v["here_files"] = sum.hereFiles;
    v["here_bytes"] = sum.hereBytes;
    putBool(v, "source", source);
    folders.push_back(std::move(v));
  }
  // Empty lists go out as null, not as an empty array; the host has to accept both forms.
  j["folders"] = folders.empty() ? Json(nullptr) : std::move(folders);

  Json available = Json::array();
  for (const NetFolder& nf : e.NetworkFolders()) {
    Json v = nf.toJson();
    v["suggested_path"] = defaultJoinPath(nf.info.label, nf.info.rel);
    available.push_back(std::move(v));
  }
  j["available"] = available.empty() ? Json(nullptr) : std::move(available);

  Json devices = Json::array();
  for (const PeerStatus& p : e.PeerStatuses()) devices.push_back(p.toJson());
  j["devices"] = devices.empty() ? Json(nullptr) : std::move(devices);
  j["recovered"] = trashCount_->get();
  // Keys in the order the host reads them; each one left out when empty.
  Json network = Json::object();
  Transports net = e.transports();
  // Each transport is tested, since one that is absent has no port or status to show.
  UdpNet* udp = net.udp;
  if (udp) putStr(network, "nat", std::string(natKindText(udp->nat().kind)));
  if (PortMapper* pm = net.portMapper) putStr(network, "port_map", pm->Status());
  if (udp) {
    putBool(network, "nat64", udp->hasNAT64());
    putInt(network, "udp_port", udp->port());
  }
  if (LanNet* lan = net.lan) putInt(network, "tcp_port", lan->port());
  j["network"] = std::move(network);
  j["updates"] = updates;
  if (auto offer = upd_->offer()) j["update"] = offer->toJson();
  return j;
}

// An empty result means no problem. A bare prefix also takes the source branch, unlike in
// isSource, so it is never judged as a path on disk.
std::string App::pathProblem(const std::string& raw, const CleanPath& path) const {
  if (raw.size() >= kSourcePrefix.size() && raw.starts_with(kSourcePrefix))
    return sourceFor(raw) ? std::string() : "This folder can only be synced in the app that offers it.";
  return checkPath(path, dataDir_);
}

// The first text is a problem that forbids the folder, the second a note on one that is allowed;
// at most one is filled. The note comes last, so no tree is looked at for a refused path.
std::pair<std::string, std::string> App::CheckFolder(const std::string& raw) {
  const CleanPath path(raw);
  if (auto p = pathProblem(raw, path); !p.empty()) return {p, ""};
  if (auto p = eng_->pathConflict(path); !p.empty()) return {p, ""};
  if (raw.starts_with(kSourcePrefix)) return {"", ""};  // a source has no tree here to count
  return {"", folderNote(path)};
}

Status App::AddFolder(const std::string& raw) {
  if (isSource(raw)) return AddSourceFolder(raw, "");
  const CleanPath path(raw);
  if (auto problem = pathProblem(raw, path); !problem.empty()) return fail(problem);
  const std::string& clean = path.str();
  // A folder added here gets a new random ID and starts a share of its own, while JoinFolderMode
  // reuses the offered ID. The final false means that it is not kept on request.
  Folder f{randomID(), cleanLabel(baseName(clean)), clean, homeRel(clean), false};
  return eng_->AddFolder(f);
}

Status App::AddSourceFolder(const std::string& path, const std::string& label) {
  if (auto problem = pathProblem(path, CleanPath(path)); !problem.empty()) return fail(problem);
  // Without a label, the part of the path after the prefix names the folder.
  std::string name = label.empty() ? cleanLabel(path.substr(kSourcePrefix.size())) : label;
  return eng_->AddFolder(Folder{randomID(), name, path, "", false});
}

void App::StartListings(const std::string& dir) {
  // Only the first call with a directory has an effect, since a writer that exists is kept.
  if (dir.empty() || listings_) return;
  ListingSettings ls = settings_.listings;
  listings_ = std::make_unique<ListingWriter>(dir, *eng_, ls);
  listings_->start();
}

Status App::JoinFolderMode(const std::string& folderId, const std::string& path, const std::string& mode) {
  // The ID names files on this device: an unsafe one is never offered.
  std::string label;
  int64_t bytes = 0;
  // An invalid ID skips the search and leaves the label empty, so it fails with the same message
  // as a folder that nobody offers.
  if (validFolderId(folderId)) {
    for (const NetFolder& nf : eng_->NetworkFolders())
      if (nf.info.id == folderId) {
        label = nf.info.label;
        bytes = nf.info.bytes;
      }
  }
  if (label.empty()) return fail("That folder is not offered by any device right now.");
  bool source = isSource(path);
  const CleanPath cleaned(path);
  if (auto problem = pathProblem(path, cleaned); !problem.empty()) return fail(problem);
  // A source's name is kept as given.
  const std::string& clean = source ? path : cleaned.str();
  // "request" always asks for this, and another non-empty mode never does. Without a mode the size
  // decides where PhoneNotices is on: exactly 1 GiB is synced in full, one byte more goes on
  // request.
  bool onRequest = mode == "request" || (mode.empty() && PhoneNotices && bytes > kPhoneOnRequestAbove);
  // Sources are synced in full, even when the mode asks for on request.
  if (source) onRequest = false;
  Folder f{folderId, label, clean, source ? std::string() : homeRel(clean), onRequest};
  return eng_->AddFolder(f);
}

Status App::RemoveFolder(const std::string& folderId) {
  if (!validFolderId(folderId)) return fail("That is not a folder ID.");
  return eng_->RemoveFolder(folderId);
}

void App::RescanFolders() {
  for (const auto& f : eng_->Folders()) f->requestScan();
}

Status App::RenameDevice(const std::string& name) {
  std::string n = trimSpace(name);
  if (n.empty() || n.size() > 64) return fail("Use a name of 1 to 64 characters.");
  auto saved = eng_->withConfig([&](Config& c) {
    c.name = n;
    return c.save();
  });
  // A failed save ends here, before the service or the peers hear of the new name.
  if (!saved) return saved;
  // The service is told if there is a client, and its answer is ignored; kickAll sends the state
  // to linked peers in either case.
  if (auto svc = service()) {
    SvcMsg m;
    m.type = SvcType::Rename;
    m.name = n;
    (void)(*svc)->Request(Context::background().withTimeout(10s), m);
  }
  eng_->kickAll();
  notify();
  return {};
}

Status App::RemoveDevice(const std::string& deviceId) {
  // Removing this very device is a sign-out, which also works offline. Removing another one needs
  // the service, and the local list is not edited here.
  if (deviceId == id_->id) return SignOut();
  auto svc = service();
  if (!svc) return fail(svc.error());
  SvcMsg m;
  m.type = SvcType::Remove;
  m.id = deviceId;
  auto r = (*svc)->Request(Context::background().withTimeout(10s), m);
  if (!r) return fail(r.error());
  return {};
}

// Works without a connection: failed remote steps are ignored. The account server comes first
// because the token cache and the umbrek flag are still there.
Status App::SignOut() {
  if (AccountSignedIn()) accountSignOut();
  std::shared_ptr<Service> svc;
  {
    std::lock_guard lk(mu_);
    // Taken out under mu_, so no new caller gets the client while it is being closed.
    svc = std::move(svc_);
    svc_.reset();
    if (svc) retired_.push_back(svc);
  }
  if (svc) {
    SvcMsg m;
    m.type = SvcType::Remove;
    m.id = id_->id;
    (void)svc->Request(Context::background().withTimeout(8s), m);
    svc->Close();
  }
  // Signed out in memory all the same; the failed save is the caller's to show.
  Status saved = eng_->withConfig([](Config& c) {
    c.account.reset();
    c.removed = false;
    return c.save();
  });
  // Cleared even if the save failed, so the running engine no longer acts for the account.
  eng_->clearHub();
  eng_->SetDevices({});
  notify();
  return saved;
}

// Stricter than SignOut: the service must be connected, and both servers must agree before any
// local state is cleared. The account server is asked first, so its refusal leaves the service's
// side intact.
Status App::DeleteAccount() {
  auto svc = service();
  if (!svc) return fail(svc.error());
  if (!(*svc)->Connected().first)
    return fail("Not connected to the Tandrelle service. Check the internet connection and try again.");
  if (AccountSignedIn())
    if (auto st = accountDelete(); !st) return st;
  SvcMsg m;
  m.type = SvcType::DeleteAccount;
  auto r = (*svc)->Request(Context::background().withTimeout(15s), m);
  if (!r) return fail(r.error());
  {
    std::lock_guard lk(mu_);
    // Retired only while it is still the current client. If Stop, SignOut or startService took it
    // meanwhile, they already see to its join.
    if (svc_ == *svc) {
      svc_.reset();
      retired_.push_back(*svc);
    }
  }
  (*svc)->Close();
  (*svc)->done().waitFor(settings_.deleteWait);
  eng_->markRemoved();
  // With the account gone and removed set to false, Snapshot shows a signed-out device, not one
  // that was removed.
  eng_->withConfig([](Config& c) {
    c.account.reset();
    c.removed = false;
    (void)c.save();
  });
  eng_->clearHub();
  eng_->SetDevices({});
  logLine("account deleted");
  notify();
  return {};
}

}  // namespace tdx
