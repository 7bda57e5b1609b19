// A stand-in for libtandrelle.so: the same five C functions and the same
// reply envelope, answered from an in-memory state that tests script.
#include "app/fake/fake_core.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

// Answers the core's C calls from one process-wide state, which a test scripts and inspects
// through the tdxfake calls. A call is counted, waits while its method is held, then gets its
// scripted raw reply if it has one; otherwise, once the state is open, handle reads or edits the
// snapshot JSON and wraps the result in the reply envelope. Requests that report a change raise a
// pending count, which tdx_wait turns into one change report. One mutex guards the state, and the
// helpers expect their caller to hold it. Returned texts are malloc copies, recorded until
// tdx_free takes them back.
#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const char* const kNoText = "\x01none";

Json startSnapshot() {
  return Json::parse(R"({
    "signed_in": false, "removed": false, "device_id": "fake-device", "device_name": "Desk",
    "providers": [{"id": "google", "name": "Google"}, {"id": "apple", "name": "Apple"},
                  {"id": "microsoft", "name": "Microsoft"}],
    "service": {"connected": false}, "folders": null, "available": null, "devices": null,
    "recovered": 0, "network": {}, "updates": "tell"})");
}

struct Fake {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool open = false;
  Json snap = startSnapshot();
  Json recovered = nullptr;
  // Looked up before the open check and sent verbatim, so a scripted method answers even while
  // closed and its text gets no envelope.
  std::map<std::string, std::string> raw;
  std::optional<std::string> openReply;
  std::string lastOptions;
  int opens = 0, closes = 0;
  std::map<std::string, int> calls;
  std::map<std::string, std::string> lastParams;
  int allCalls = 0;
  // resetLocked leaves this set alone: a text handed out before a reset can still be freed
  // properly afterwards, and counts as outstanding until then.
  std::set<char*> handedOut;
  int badFrees = 0;
  // Changes not yet reported by a free-running wait. The wait sets it back to 0 rather than
  // counting down, so several changes become one report.
  int pending = 0;
  bool stepped = false;
  std::deque<int> steps;
  int waits = 0;
  int settleMs = 50;
  int nextFolder = 1;
  // The demonstration the recording plays (TDX_FAKE_DEMO=1, read at open).
  bool demo = false;
  // When the folders still shown as syncing turn to up to date; empty when no join is waiting for
  // that.
  std::optional<std::chrono::steady_clock::time_point> demoSynced;
  // Set by the demo's restore, so that the next snapshot does not bring the same file back as
  // recovered while the remote file is still gone.
  bool demoRestored = false;
  std::set<std::string> held;  // methods whose calls wait for a release

  // The caller holds mu and notifies cv afterwards: held calls and waits look at held, stepped and
  // open again only when woken.
  void resetLocked() {
    open = false;
    snap = startSnapshot();
    recovered = nullptr;
    raw.clear();
    openReply.reset();
    lastOptions.clear();
    opens = closes = allCalls = badFrees = pending = waits = 0;
    calls.clear();
    lastParams.clear();
    stepped = false;
    steps.clear();
    settleMs = 50;
    nextFolder = 1;
    demo = false;
    demoSynced.reset();
    demoRestored = false;
    held.clear();
  }
};

Fake& fake() {
  static Fake f;
  return f;
}

// Copies size() + 1 bytes to include the terminator, and records the pointer so that tdx_free can
// tell it from a foreign or already freed one.
char* handOut(Fake& f, const std::string& text) {
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(p, text.data(), text.size() + 1);
  f.handedOut.insert(p);
  return p;
}

// With the replace handler, text that is not valid UTF-8 gets replacement characters; the default
// handler would throw, here out of a C function. The output is compact, without spaces, which the
// demo's search for the ok field relies on.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string okReply(const Json& result) { return dump(Json{{"ok", true}, {"result", result}}); }
std::string errReply(const std::string& text) { return dump(Json{{"error", text}, {"ok", false}}); }

// A missing key and a value that is not a string both read as "", so a JSON true or a number
// counts as not given.
std::string param(const Json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Works on the text alone, without following links: "/a//b/../c/" keeps the parts a and c and
// gives "/a/c". A ".." at the top is dropped, so "/.." gives "/". A relative path stays relative,
// which problemOf needs in order to refuse it.
std::string cleanPath(const std::string& path) {
  std::string out;
  std::istringstream in(path);
  std::string part;
  std::vector<std::string> parts;
  while (std::getline(in, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  for (const auto& p : parts) out += "/" + p;
  if (out.empty()) out = "/";
  return path.starts_with("/") ? out : out.substr(1);
}

// The first of the core's refusals that a fake can know about.
std::string problemOf(const std::string& path) {
  if (path.empty()) return "No folder was chosen.";
  // Checked in its cleaned form, so that "/home/.." is recognised as "/" and refused as a whole
  // drive.
  std::string p = cleanPath(path);
  if (!p.starts_with("/")) return "The folder must be a full path.";
  if (p == "/") return "A whole drive cannot be synced. Choose a folder inside it.";
  struct stat st{};
  // A path that does not exist passes: a folder may be chosen before it is created.
  if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return "That is a file, not a folder.";
  return {};
}

// A reply to a request that changed the state: the next wait reports it.
std::string changed(Fake& f, std::string reply) {
  // Needs mu held. Raising the count before the wake-up lets a waiting tdx_wait find its condition
  // true.
  ++f.pending;
  f.cv.notify_all();
  return reply;
}

// Moves an offer from the available list to the folders. Both refusals come before the first edit,
// so a failed join leaves the offer in place.
std::string joinFolder(Fake& f, const Json& p) {
  std::string id = param(p, "id");
  Json& offered = f.snap["available"];
  auto it = offered.is_array() ? std::find_if(offered.begin(), offered.end(),
                                              [&](const Json& a) { return a.value("id", "") == id; })
                               : offered.end();
  if (!offered.is_array() || it == offered.end())
    return errReply("That folder is not offered by any device right now.");
  std::string path = param(p, "path");
  if (auto problem = problemOf(path); !problem.empty()) return errReply(problem);
  // Built before the erase below, which invalidates the iterator the label is read through.
  // Outside the demonstration no request moves the folder on from "Syncing".
  Json folder = {{"id", id}, {"label", (*it)["label"]}, {"path", cleanPath(path)}, {"status", "Syncing"},
                 {"files", 0}, {"bytes", 0}, {"on_devices", nullptr}};
  offered.erase(it);
  // An emptied list goes back to null, the form the start snapshot uses for no offers.
  if (offered.empty()) offered = nullptr;
  // ordered_json keeps an object's members in a vector, so adding a missing key can move the
  // others. The reference to the available list must not be used from here on.
  if (!f.snap["folders"].is_array()) f.snap["folders"] = Json::array();
  f.snap["folders"].push_back(folder);
  return changed(f, okReply(nullptr));
}

std::string handle(Fake& f, const std::string& method, const Json& p);

// The demonstration: signing in succeeds, another computer of the account
// offers a folder, a joined folder is synced a moment later, and a file
// deleted on the other computer (TDX_REC_REMOTE, once it is gone) comes
// back as a recovered file that can be restored.
std::optional<std::string> demo(Fake& f, const std::string& method, const Json& p) {
  using Clock = std::chrono::steady_clock;
  // An email login without a password falls through to handle, which asks for one.
  if (method == "test_sign_in" || (method == "email_login" && !param(p, "password").empty())) {
    std::string email = param(p, "email").empty() ? "robin@example.com" : param(p, "email");
    const char* home = std::getenv("HOME");
    f.snap["signed_in"] = true;
    // The account carries no umbrek flag, so the email settings requests are still refused in the
    // demonstration.
    f.snap["account"] = {{"id", "demo-account"}, {"provider", "email"}, {"display", email}};
    f.snap["service"] = {{"connected", true}};
    f.snap["devices"] = Json::parse(R"([
      {"id": "fake-device", "name": "Desk", "state": "this", "text": "This computer", "platform": "linux-desktop"},
      {"id": "demo-laptop", "name": "Robin's Laptop", "state": "lan", "text": "Connected on this network",
       "platform": "linux-laptop"}])");
    f.snap["available"] = Json::array({{{"id", "demo-photos"}, {"label", "Photos"}, {"from", "Robin's Laptop"},
                                        {"from_id", "demo-laptop"}, {"reachable", true},
                                        {"suggested_path", std::string(home ? home : "/tmp") + "/Photos"}}});
    return changed(f, okReply(nullptr));
  }
  if (method == "join_folder") {
    std::string reply = joinFolder(f, p);
    // Only a successful join starts the clock. A second join within the 3 seconds sets it anew, so
    // both folders finish together, 3 seconds after the later one.
    if (reply.find("\"ok\":true") != std::string::npos) f.demoSynced = Clock::now() + 3s;
    return reply;
  }
  if (method == "snapshot") {
    // Time moves the demo forward only while a snapshot is being answered. This raises no pending
    // change, so a wait alone does not report it.
    if (f.demoSynced && Clock::now() >= *f.demoSynced && f.snap["folders"].is_array()) {
      f.demoSynced.reset();
      for (Json& folder : f.snap["folders"])
        if (folder.value("status", "") == "Syncing") {
          folder["status"] = "Up to date";
          folder["files"] = 24;
          folder["bytes"] = 48200000;
        }
    }
    const char* remote = std::getenv("TDX_REC_REMOTE");
    struct stat st{};
    // A failing stat counts as the file being gone. The recovered count keeps the file from being
    // added again, with a new time, on each snapshot while it is listed.
    if (remote && *remote && !f.demoRestored && f.snap.value("recovered", 0) == 0 && ::stat(remote, &st) != 0) {
      std::string path(remote);
      // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text becomes the
      // name.
      std::string name = path.substr(path.rfind('/') + 1);
      int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
      // The LL matters: 30 days are 2,592,000,000 ms, more than a 32-bit int holds
      // (2,147,483,647).
      f.recovered = Json::array({{{"path", path}, {"folder", "Photos"}, {"folder_id", "demo-photos"}, {"rel", name},
                                  {"name", name}, {"when", now}, {"size", 2400000},
                                  {"expires", now + 30LL * 24 * 3600 * 1000}}});
      f.snap["recovered"] = 1;
    }
    // No reply of its own: handle goes on to answer with the snapshot as just edited.
    return std::nullopt;
  }
  // Takes the first entry whatever path was asked for, and does not need its folder to be synced,
  // unlike recoveredRequest.
  if (method == "restore_recovered" && f.recovered.is_array() && !f.recovered.empty()) {
    std::string path = f.recovered[0].value("path", "");
    f.recovered = nullptr;
    f.snap["recovered"] = 0;
    f.demoRestored = true;
    return changed(f, okReply(Json{{"path", path}}));
  }
  return std::nullopt;
}

// Restores or deletes a copy of the recovered list; a restore puts it back
// at its place in its folder, which the fake never finds taken.
std::string recoveredRequest(Fake& f, const std::string& method, const std::string& path) {
  Json& list = f.recovered;
  auto it = list.is_array() ? std::find_if(list.begin(), list.end(),
                                           [&](const Json& r) { return r.value("path", "") == path; })
                            : list.end();
  bool restoring = method == "restore_recovered";
  if (!list.is_array() || it == list.end())
    return errReply(restoring ? "That recovered file is no longer there." : "not a recovered file");
  std::string back;
  // Only a restore needs the folder, found by the entry's folder_id; a delete works after the
  // folder was removed too.
  if (restoring) {
    const Json& folders = f.snap["folders"];
    if (folders.is_array())
      for (const Json& folder : folders)
        if (folder.value("id", "") == it->value("folder_id", ""))
          back = folder.value("path", "") + "/" + it->value("rel", "");
    if (back.empty()) return errReply("Its folder is no longer synced on this device.");
  }
  // Comes after the new path is built, since that reads the entry through the iterator erased
  // here.
  list.erase(it);
  f.snap["recovered"] = list.size();
  return changed(f, okReply(restoring ? Json{{"path", back}} : Json(nullptr)));
}

// Runs with mu held and must not lock it again. The demonstration gets the first say and returns
// nothing for what it leaves to the ordinary answers below; a method that matches none of them
// ends in an error reply.
std::string handle(Fake& f, const std::string& method, const Json& p) {
  if (f.demo)
    if (auto reply = demo(f, method, p)) return *reply;
  if (method == "snapshot") return okReply(f.snap);
  if (method == "recovered") return okReply(f.recovered);
  if (method == "check_folder") {
    Json r = Json::object();
    r["note"] = "";
    // A refused path is still a successful check: the reason goes into the result, and "" means no
    // objection. add_folder turns the same text into an error reply.
    r["problem"] = problemOf(param(p, "path"));
    return okReply(r);
  }
  if (method == "add_folder") {
    std::string path = param(p, "path");
    if (auto problem = problemOf(path); !problem.empty()) return errReply(problem);
    // The cleaned path has no trailing slash and is not "/", so the label taken after its last
    // slash is not empty: "/home/r/Photos/" gives "Photos".
    path = cleanPath(path);
    Json folder = {{"id", "fake-" + std::to_string(f.nextFolder++)},
                   {"label", path.substr(path.rfind('/') + 1)},
                   {"path", path},
                   {"status", "Up to date"},
                   {"files", 0},
                   {"bytes", 0},
                   {"on_devices", nullptr}};
    if (!f.snap["folders"].is_array()) f.snap["folders"] = Json::array();
    f.snap["folders"].push_back(folder);
    ++f.pending;
    f.cv.notify_all();
    return okReply(nullptr);
  }
  if (method == "remove_folder") {
    Json& folders = f.snap["folders"];
    if (folders.is_array()) {
      // The loop must stop after the erase, which invalidates the iterator. An unknown id removes
      // nothing but still answers ok and reports a change.
      for (auto it = folders.begin(); it != folders.end(); ++it)
        if ((*it)["id"] == param(p, "id")) {
          folders.erase(it);
          break;
        }
      if (folders.empty()) folders = nullptr;
    }
    return changed(f, okReply(nullptr));
  }
  if (method == "rename_device") {
    std::string name = param(p, "name");
    // Trims both ends: for "  Desk " the first kept index is 2 and the last 5, so 5 - 2 + 1 = 4
    // characters remain. A name of blanks alone becomes "" and is refused.
    auto first = name.find_first_not_of(" \t\r\n");
    name = first == std::string::npos ? "" : name.substr(first, name.find_last_not_of(" \t\r\n") - first + 1);
    if (name.empty() || name.size() > 64) return errReply("Use a name of 1 to 64 characters.");
    f.snap["device_name"] = name;
    ++f.pending;
    f.cv.notify_all();
    return okReply(nullptr);
  }
  if (method == "join_folder") return joinFolder(f, p);
  if (method == "restore_recovered" || method == "delete_recovered")
    return recoveredRequest(f, method, param(p, "path"));
  if (method == "set_update_mode") {
    std::string mode = param(p, "mode");
    if (mode != "auto" && mode != "tell" && mode != "off") return errReply("unknown update setting");
    f.snap["updates"] = mode;
    // With checks off, an update already announced in the snapshot goes too; erasing an absent key
    // does nothing.
    if (mode == "off") f.snap.erase("update");
    return changed(f, okReply(nullptr));
  }
  if (method == "start_update_checks") return okReply(nullptr);
  if (method == "apple_nonce") return okReply(Json{{"nonce", std::string(43, 'n')}});
  if (method == "sign_in") {
    std::string provider = param(p, "provider");
    const Json& providers = f.snap["providers"];
    if (providers.is_array())
      for (const Json& pr : providers)
        if (pr.value("id", "") == provider) {
          // The sign-in stays under way in the snapshot until cancel_sign_in or a replaced
          // snapshot clears it. The address returned lies under the reserved .invalid domain,
          // which does not resolve.
          f.snap["signing_in"] = pr["name"];
          f.snap.erase("sign_in_error");
          return changed(f, okReply(Json{{"url", "https://accounts.invalid/authorize?provider=" + provider}}));
        }
    return errReply("sign-in with " + provider + " is not set up in this build");
  }
  if (method == "cancel_sign_in") {
    // erase returns how many keys it removed, so a cancel with no sign-in under way reports no
    // change.
    if (f.snap.erase("signing_in")) return changed(f, okReply(nullptr));
    return okReply(nullptr);
  }
  // No account server or service is reachable from the fake: every sign-in
  // that passes its local checks fails as it would offline.
  const char* const offline = "No connection. Try again when you're online.";
  if (method == "email_login") return errReply(param(p, "password").empty() ? "Enter your password." : offline);
  if (method == "email_reset") {
    std::string password = param(p, "password");
    size_t points = 0;
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx): "pässword"
    // has 9 bytes but 8 points, and so is long enough.
    for (unsigned char c : password) points += (c & 0xC0) != 0x80;
    if (!param(p, "code").empty() && !password.empty() && points < 8)
      return errReply("Use a password of at least 8 characters.");
    return errReply(offline);
  }
  if (method == "email_code" || method == "email_code_signin" || method == "apple_sign_in" ||
      method == "test_sign_in")
    return errReply(offline);
  bool signedIn = f.snap.value("signed_in", false);
  // Removing this device itself is a sign-out. The folders stay in the snapshot.
  if (method == "sign_out" || (method == "remove_device" && param(p, "id") == f.snap.value("device_id", ""))) {
    f.snap["signed_in"] = false;
    f.snap["removed"] = false;
    f.snap.erase("account");
    f.snap["devices"] = nullptr;
    return changed(f, okReply(nullptr));
  }
  if (method == "remove_device") return signedIn ? okReply(nullptr) : errReply("Not signed in.");
  if (method == "delete_account") {
    if (!signedIn) return errReply("Not signed in.");
    if (!f.snap["service"].value("connected", false))
      return errReply("Not connected to the Tandrelle service. Check the internet connection and try again.");
    // Goes through handle directly, so the counters show a delete_account call and no sign_out.
    return handle(f, "sign_out", p);
  }
  if (method == "emails" || method == "set_emails") {
    const Json& account = f.snap["account"];
    if (!signedIn || !account.is_object() || !account.value("umbrek", false))
      return errReply("Sign in to your Umbrek account first.");
    return okReply(Json{{"address", account.value("display", "")},
                        {"level", method == "set_emails" && param(p, "on") == "true" ? "major" : ""}});
  }
  return errReply("unknown method " + method);
}

// The two crash requests, which the core answers also while it is closed.
std::optional<std::string> answeredClosed(const std::string& method) {
  if (method == "crash_new") return okReply(Json{{"body", ""}, {"count", 0}, {"folder", ""}, {"title", ""}});
  if (method == "crash_live") return okReply(Json{{"body", ""}, {"title", ""}});
  return std::nullopt;
}

void loadStateFile(Fake& f) {
  const char* file = std::getenv("TDX_FAKE_STATE");
  if (!file || !*file) return;
  std::ifstream in(file);
  // With exceptions off, a missing or malformed file gives a value that is not an object, and the
  // current snapshot stays. A good file replaces it whole: keys it leaves out are not filled in
  // from the defaults.
  Json j = Json::parse(in, nullptr, false);
  if (j.is_object()) f.snap = std::move(j);
}

}  // namespace

FAKE_API char* tdx_open(const char* dataDir, const char* options) {
  (void)dataDir;
  // An open that takes its time, as a core waiting on the desktop's keyring does.
  if (const char* ms = std::getenv("TDX_FAKE_OPEN_MS")) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
  Fake& f = fake();
  std::lock_guard lk(f.mu);
  // Opening twice succeeds without effect: it is not counted, and the first open's options stay.
  if (f.open) return nullptr;
  ++f.opens;
  f.lastOptions = options ? options : "";
  // The state stays closed after a scripted reply, though the attempt and its options are
  // recorded.
  if (f.openReply) return handOut(f, *f.openReply);
  loadStateFile(f);
  const char* demo = std::getenv("TDX_FAKE_DEMO");
  f.demo = demo && std::string(demo) == "1";
  f.open = true;
  return nullptr;
}

FAKE_API char* tdx_call(const char* method, const char* params) {
  Fake& f = fake();
  std::unique_lock lk(f.mu);
  std::string m = method ? method : "";
  // Counted before the hold, so a test can see that a held call has arrived; its parameters are
  // recorded only once it is released.
  ++f.calls[m];
  ++f.allCalls;
  // Waiting gives up the mutex, so other calls and the scripting functions go on meanwhile.
  f.cv.wait(lk, [&] { return !f.held.contains(m); });
  f.lastParams[m] = params ? params : "";
  if (auto it = f.raw.find(m); it != f.raw.end()) {
    if (it->second == kNoText) return nullptr;
    return handOut(f, it->second);
  }
  if (auto reply = answeredClosed(m)) return handOut(f, *reply);
  if (!f.open) return handOut(f, errReply("not started"));
  Json p = Json::parse(params ? params : "", nullptr, false);
  // Null or malformed parameters, or ones that are not an object, become an empty object, and each
  // param lookup then gives "".
  if (!p.is_object()) p = Json::object();
  return handOut(f, handle(f, m, p));
}

FAKE_API int32_t tdx_wait(int32_t millis) {
  Fake& f = fake();
  std::unique_lock lk(f.mu);
  ++f.waits;
  f.cv.notify_all();
  if (f.stepped) {
    // A close ends a stepped wait too, so a stopping caller is never stuck.
    f.cv.wait(lk, [&] { return !f.steps.empty() || !f.stepped || !f.open; });
    // No step means the wait was ended by a close or by leaving stepped mode, reported as a
    // timeout. A step already queued is delivered even after a close.
    if (f.steps.empty()) return 0;
    int r = f.steps.front();
    f.steps.pop_front();
    return r ? 1 : 0;
  }
  auto limit = std::chrono::milliseconds(std::max<int32_t>(millis, 0));
  if (!f.open) {
    // A closed core waits out the time instead of returning at once, which would make a polling
    // caller spin.
    f.cv.wait_for(lk, limit, [&] { return f.stepped; });
    return 0;
  }
  if (!f.cv.wait_for(lk, limit, [&] { return f.pending > 0 || f.stepped; }) || f.pending == 0) return 0;
  // Sleeps without the lock, so that requests can add further changes, and clears the count
  // afterwards. Three folders added within the 50 ms raise pending to 3, yet the caller gets a
  // single 1.
  int settle = f.settleMs;
  lk.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(settle));
  lk.lock();
  f.pending = 0;
  return 1;
}

FAKE_API void tdx_free(char* text) {
  Fake& f = fake();
  std::lock_guard lk(f.mu);
  // A second free of the same text, a foreign pointer or null is counted and not passed to
  // std::free.
  if (f.handedOut.erase(text) == 0) {
    ++f.badFrees;
    return;
  }
  std::free(text);
}

FAKE_API void tdx_close(void) {
  Fake& f = fake();
  // Keeps the snapshot: a later open without a state file finds the same folders.
  std::lock_guard lk(f.mu);
  ++f.closes;
  f.open = false;
  f.cv.notify_all();
}

FAKE_API void tdxfake_reset(void) {
  Fake& f = fake();
  std::lock_guard lk(f.mu);
  f.resetLocked();
  f.cv.notify_all();
}

FAKE_API void tdxfake_hold(const char* method, int on) {
  Fake& f = fake();
  std::lock_guard lk(f.mu);
  if (on)
    f.held.insert(method ? method : "");
  else
    f.held.erase(method ? method : "");
  f.cv.notify_all();
}

FAKE_API void tdxfake_set_snapshot(const char* json) {
  Fake& f = fake();
  std::lock_guard lk(f.mu);
  // Raises no pending change; a test that wants the wait to report it also calls
  // tdxfake_post_change.
  f.snap = Json::parse(json ? json : "", nullptr, false);
}

FAKE_API char* tdxfake_snapshot(void) {
  Fake& f = fake();
  std::lock_guard lk(f.mu);
  return handOut(f, dump(f.snap));
}

FAKE_API void tdxfake_set_recovered(const char* json) {
  Fake& f = fake();
  std::lock_guard lk(f.mu);
  f.recovered = Json::parse(json ? json : "null", nullptr, false);
}

FAKE_API void tdxfake_set_raw(const char* method, const char* reply) {
  Fake& f = fake();
  std::lock_guard lk(f.mu);
  if (reply)
    f.raw[method] = reply;
  else
    f.raw.erase(method);
}

FAKE_API void tdxfake_set_open_reply(const char* reply) {
  Fake& f = fake();
  std::lock_guard lk(f.mu);
  f.openReply = reply ? std::optional<std::string>(reply) : std::nullopt;
}

FAKE_API char* tdxfake_last_options(void) {
  Fake& f = fake();
  std::lock_guard lk(f.mu);
  return handOut(f, f.lastOptions);
}

FAKE_API void tdxfake_post_change(void) {
  Fake& f = fake();
  std::lock_guard lk(f.mu);
  ++f.pending;
  f.cv.notify_all();
}

FAKE_API int tdxfake_opens(void) {
  std::lock_guard lk(fake().mu);
  return fake().opens;
}

FAKE_API int tdxfake_closes(void) {
  std::lock_guard lk(fake().mu);
  return fake().closes;
}

FAKE_API int tdxfake_calls(const char* method) {
  Fake& f = fake();
  std::lock_guard lk(f.mu);
  if (!method || !*method) return f.allCalls;
  // find rather than [], so that asking about a method adds no entry for it.
  auto it = f.calls.find(method);
  return it == f.calls.end() ? 0 : it->second;
}

FAKE_API char* tdxfake_last_params(const char* method) {
  Fake& f = fake();
  std::lock_guard lk(f.mu);
  auto it = f.lastParams.find(method ? method : "");
  return handOut(f, it == f.lastParams.end() ? std::string() : it->second);
}

FAKE_API int tdxfake_outstanding(void) {
  std::lock_guard lk(fake().mu);
  // Includes texts returned by the tdxfake calls themselves, so a leak check has to free those
  // first.
  return int(fake().handedOut.size());
}

FAKE_API int tdxfake_bad_frees(void) {
  std::lock_guard lk(fake().mu);
  return fake().badFrees;
}

FAKE_API void tdxfake_stepped(int on) {
  Fake& f = fake();
  std::lock_guard lk(f.mu);
  f.stepped = on != 0;
  // Clears leftover steps on every switch, so a new stepped phase does not start with old ones.
  f.steps.clear();
  f.cv.notify_all();
}

FAKE_API void tdxfake_step(int changed) {
  Fake& f = fake();
  std::lock_guard lk(f.mu);
  // Steps queue up in order and each releases one wait, so a step may be posted before the caller
  // is waiting.
  f.steps.push_back(changed);
  f.cv.notify_all();
}

FAKE_API int tdxfake_waits(void) {
  std::lock_guard lk(fake().mu);
  return fake().waits;
}

FAKE_API void tdxfake_set_settle_ms(int ms) {
  std::lock_guard lk(fake().mu);
  // A wait reads this when it sees a change, so a settle already begun keeps its old length.
  fake().settleMs = ms;
}
