/*
 * Turns a method name and a JSON text of parameters into a JSON reply. Call puts a catch-all
 * around callGuarded, which flattens the parameters into a map of strings, answers a few methods
 * that need no open core, and hands the rest to a table of handlers run against the open App.
 * Failures travel as Result values or exceptions and become an envelope only at the very end. The
 * state lock is held just long enough to copy the app pointer or data directory, so handlers run
 * without it and may overlap with other requests or with Close.
 */
#include <exception>
#include <functional>
#include <map>

#include "bridge/bridge.h"
#include "bridge/state.h"
#include "core/facade/app.h"
#include "core/service/account.h"
#include "core/facade/crash.h"
#include "core/facade/watchdog.h"
#include "core/net/hostaddrs.h"
#include "core/kit/log.h"
#include "core/kit/json.h"

namespace tdx::bridge {

// The single State that Open, Wait, Close and Call share. As a function-local static it is built
// on first use, so start-up order between source files does not matter.
State& state() {
  static State s;
  return s;
}

namespace {

using Params = std::map<std::string, std::string>;
using Handler = std::function<Result<Json>(App&, const Params&)>;

// A missing key and an empty value look the same to a handler; nothing here rejects a request for
// lacking a parameter.
std::string param(const Params& p, const char* key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

Json reply(const Result<Json>& r) {
  // Keys in sorted order: error/ok, ok/result.
  Json j = Json::object();
  if (!r) {
    j["error"] = r.error().text();
    j["ok"] = false;
  } else {
    j["ok"] = true;
    j["result"] = *r;
  }
  return j;
}

// Success without a value becomes JSON null, so the envelope still carries a "result" key.
Result<Json> none(Status s) {
  if (!s) return fail(s.error());
  return Json(nullptr);
}

// Shared by the read and the write of the preferences, so both reply with the same two fields. The
// pair holds the address first, the level second.
Result<Json> emails(const Result<std::pair<std::string, std::string>>& r) {
  if (!r) return fail(r.error());
  Json j = Json::object();
  j["address"] = r->first;
  j["level"] = r->second;
  return j;
}

// The methods that need an open core.
const std::map<std::string, Handler>& table() {
  // Built once on first use and const afterwards, which lets concurrent requests search it without
  // a lock.
  static const std::map<std::string, Handler> t = {
      {"cancel_sign_in", [](App& a, const Params&) -> Result<Json> {
         a.CancelSignIn();
         return Json(nullptr);
       }},
      {"sign_out", [](App& a, const Params&) { return none(a.SignOut()); }},
      {"sign_in", [](App& a, const Params& p) -> Result<Json> {
         auto url = a.BeginSignIn(param(p, "provider"));
         if (!url) return fail(url.error());
         return Json{{"url", *url}};
       }},
      {"apple_nonce", [](App& a, const Params&) -> Result<Json> {
         return Json{{"nonce", DeviceNonce(a.identity().pub.data())}};
       }},
      {"apple_sign_in", [](App& a, const Params& p) {
         return none(a.SignInWithApple(param(p, "token"), param(p, "code")));
       }},
      {"test_sign_in", [](App& a, const Params& p) { return none(a.SignInWithToken(param(p, "token"))); }},
      {"email_code", [](App& a, const Params& p) { return none(a.email().sendCode(param(p, "email"))); }},
      {"email_login", [](App& a, const Params& p) {
         return none(a.email().signIn(param(p, "email"), param(p, "password")));
       }},
      {"email_code_signin", [](App& a, const Params& p) {
         return none(a.email().codeSignIn(param(p, "email"), param(p, "code")));
       }},
      {"email_signup", [](App& a, const Params& p) {
         return none(a.email().signUp(param(p, "email"), param(p, "code"), param(p, "password")));
       }},
      {"email_reset", [](App& a, const Params& p) {
         return none(a.email().reset(param(p, "email"), param(p, "code"), param(p, "password")));
       }},
      {"emails", [](App& a, const Params&) { return emails(a.email().preferences()); }},
      {"set_emails", [](App& a, const Params& p) { return emails(a.email().setPreferences(param(p, "on") == "true")); }},
      {"snapshot", [](App& a, const Params&) -> Result<Json> { return a.Snapshot(); }},
      {"check_folder", [](App& a, const Params& p) -> Result<Json> {
         // A problem with the folder is data, not a failure: the envelope still says ok, and the
         // caller has to look at "problem".
         auto [problem, note] = a.CheckFolder(param(p, "path"));
         Json j = Json::object();
         j["note"] = note;
         j["problem"] = problem;
         return j;
       }},
      {"add_folder", [](App& a, const Params& p) { return none(a.AddFolder(param(p, "path"))); }},
      {"join_folder", [](App& a, const Params& p) {
         return none(a.JoinFolderMode(param(p, "id"), param(p, "path"), param(p, "mode")));
       }},
      {"remove_folder", [](App& a, const Params& p) { return none(a.RemoveFolder(param(p, "id"))); }},
      {"add_camera_roll", [](App& a, const Params&) { return none(a.AddSourceFolder("source:photos", "Camera roll")); }},
      {"list_files", [](App& a, const Params& p) -> Result<Json> {
         auto rows = a.filesOnRequest().ListFiles(param(p, "id"), param(p, "dir"));
         if (!rows) return fail(rows.error());
         // The encoder yields JSON text. Parsing it back nests the rows in the reply as values;
         // otherwise they would arrive as one quoted string.
         return parseJson(encodeFileItems(*rows));
       }},
      {"fetch_file", [](App& a, const Params& p) -> Result<Json> {
         auto path = a.filesOnRequest().FetchFile(param(p, "id"), param(p, "rel"));
         if (!path) return fail(path.error());
         return Json{{"path", *path}};
       }},
      {"delete_file", [](App& a, const Params& p) { return none(a.filesOnRequest().DeleteFile(param(p, "id"), param(p, "rel"))); }},
      {"remove_download", [](App& a, const Params& p) {
         return none(a.filesOnRequest().RemoveDownload(param(p, "id"), param(p, "rel")));
       }},
      {"set_pinned", [](App& a, const Params& p) {
         // Flags are compared as text: exactly "true" means on, while a missing value, "1" or
         // "True" means off.
         return none(a.filesOnRequest().SetPinned(param(p, "id"), param(p, "rel"), param(p, "on") == "true"));
       }},
      {"set_on_request", [](App& a, const Params& p) {
         return none(a.filesOnRequest().SetOnRequest(param(p, "id"), param(p, "on") == "true"));
       }},
      {"rescan_folders", [](App& a, const Params&) -> Result<Json> {
         a.RescanFolders();
         return Json(nullptr);
       }},
      {"rename_device", [](App& a, const Params& p) { return none(a.RenameDevice(param(p, "name"))); }},
      {"remove_device", [](App& a, const Params& p) { return none(a.RemoveDevice(param(p, "id"))); }},
      {"delete_account", [](App& a, const Params&) { return none(a.DeleteAccount()); }},
      {"recovered", [](App& a, const Params&) -> Result<Json> { return recoveredJson(a.recovered().list()); }},
      {"restore_recovered", [](App& a, const Params& p) -> Result<Json> {
         auto restored = a.recovered().restore(param(p, "path"));
         if (!restored) return fail(restored.error());
         return Json{{"path", *restored}};
       }},
      {"delete_recovered", [](App& a, const Params& p) { return none(a.recovered().remove(param(p, "path"))); }},
      {"set_update_mode", [](App& a, const Params& p) { return none(a.updates().setMode(param(p, "mode"))); }},
      {"start_update_checks", [](App& a, const Params& p) -> Result<Json> {
         a.updates().start(param(p, "version"));
         return Json(nullptr);
       }},
      {"download_update", [](App& a, const Params& p) -> Result<Json> {
         auto path = a.updates().download(param(p, "os"), param(p, "arch"), param(p, "kind"), param(p, "dir"));
         if (!path) return fail(path.error());
         return Json{{"path", *path}};
       }},
  };
  return t;
}

std::function<void(const std::string&)> dispatchHook;

// The hook runs before the lookup, so it also sees unknown names, but not the methods callGuarded
// answers itself. What it throws ends in Call's catch blocks, like a fault in a handler.
Result<Json> dispatch(App& app, const std::string& method, const Params& p) {
  if (dispatchHook) dispatchHook(method);
  auto it = table().find(method);
  if (it == table().end()) return fail("unknown method " + method);
  return it->second(app, p);
}

Result<Json> callGuarded(const std::string& method, std::string_view paramsText) {
  Params p;
  if (!paramsText.empty()) {
    // Text that does not parse leaves the map empty, and the method then runs as if no parameters
    // had been given.
    if (auto j = parseJson(paramsText)) p = jstrings(*j);
  }
  if (method == "crash_new") {
    std::string dataDir;
    {
      // Open writes this field under the same lock. Close does not clear it, so crash reports can
      // still be asked for after the core has gone, or after an open that failed later on.
      std::lock_guard lk(state().mu);
      dataDir = state().dataDir;
    }
    // Before any open there is no crash folder to look in.
    CrashCounts c = dataDir.empty() ? CrashCounts{} : NewCrashReports(dataDir);
    auto [title, body] = CrashNotice(c.crashes, c.hangs);
    Json j = Json::object();
    j["body"] = body;
    j["count"] = c.crashes + c.hangs;
    j["folder"] = dataDir.empty() ? std::string() : CrashFolder(dataDir);
    j["title"] = title;
    return j;
  }
  if (method == "crash_live") {
    auto [title, body] = HangNoticeText(TakeHangNotice());
    Json j = Json::object();
    j["body"] = body;
    j["title"] = title;
    return j;
  }
  if (method == "crash_write") return Json(WriteCrashReport(param(p, "kind"), param(p, "what"), param(p, "details")));
  if (method == "set_addresses") {
    std::vector<std::string> parts;
    std::string text = param(p, "addresses");
    size_t start = 0;
    // Splits at each comma without trimming and keeps empty pieces: "a,,b" gives "a", "" and "b",
    // and an empty text gives one empty piece. The piece after the last comma is stored before the
    // loop ends.
    for (;;) {
      size_t comma = text.find(',', start);
      parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    SetHostAddrs(parts);
    return Json(nullptr);
  }
  // The copied pointer keeps the App alive if Close takes it out of the state during the request,
  // though Close may stop it meanwhile. Holding the lock through the handler instead would make
  // Wait, Close and other requests queue behind a slow one.
  std::shared_ptr<App> app;
  {
    std::lock_guard lk(state().mu);
    app = state().app;
  }
  // Reached before the first open, after a close and after a failed open, since Open stores the
  // app only once it has started.
  if (!app) return fail("not started");
  return dispatch(*app, method, p);
}

}  // namespace

std::string Call(const std::string& method, std::string_view paramsText) {
  Result<Json> r;
  // The C function above this has no catch of its own, so a fault in a handler must end here. It
  // is logged with the method's name and answered as an ordinary error.
  try {
    r = callGuarded(method, paramsText);
  } catch (const std::exception& e) {
    logLine("panic in {}: {}", method, e.what());
    r = fail(e.what());
  } catch (...) {
    // Catches thrown values that do not derive from std::exception and so carry no text to report.
    logLine("panic in {}: {}", method, "unknown fault");
    r = fail("unknown fault");
  }
  return dumpJson(reply(r));
}

namespace testing {
// Replaces any earlier hook; passing an empty function removes it, because dispatch tests the hook
// before calling it.
void setDispatchHook(std::function<void(const std::string&)> hook) { dispatchHook = std::move(hook); }
}  // namespace testing

}  // namespace tdx::bridge
