// Update checks: the signed list of releases, its check against the
// built-in public key, the offer of a newer release, and the download of a
// release file verified by its SHA-256. Installing is the application's job.
//
// One Updater lives in each facade. Its check task starts with the first
// request for checks and ends when the facade stops (it reads the engine's
// configuration). Downloads run on the caller's thread.
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/kit/clock.h"
#include "core/kit/context.h"
#include "core/kit/error.h"
#include "core/kit/json_fwd.h"
#include "core/kit/task.h"

namespace tdx {

struct UpdateFile {
  std::string os;
  std::string arch;  // or "universal"
  std::string kind;
  std::string file;  // only its last path element is used
  std::string url;
  int64_t size = 0;
  std::string sha256;  // hexadecimal, either case

  static UpdateFile fromJson(const Json& j);
  Json toJson() const;
};

struct Manifest {
  std::string app;
  std::string version;
  std::string date;
  std::string notes;
  std::vector<UpdateFile> files;
};

struct UpdateOffer {
  std::string version;
  std::string notes;
  std::vector<UpdateFile> files;

  Json toJson() const;
};

// The key that signs every published list (standard base64 of 32 bytes).
extern const char* const kUpdatePublicKey;

struct UpdateSettings {
  Dur firstWait = 30s;
  Dur checkEvery = 12h;  // after a good check, and while the mode is "off"
  Dur retryAfter = 1h;   // after a failed check
  Dur fetchLimit = 60s;
  Dur downloadLimit = 30min;
  size_t listLimit = 1 << 20;
  size_t signatureLimit = 4096;
  std::string publicKey = kUpdatePublicKey;
  // The list's address when TDX_MANIFEST is not set.
  std::string manifestUrl = "https://download.tandrelle.app/manifest.json";
  const Clock* clock = &Clock::real();
};

bool NewerVersion(const std::string& a, const std::string& b);
// GET with "Cache-Control: no-cache"; the body cut at limit bytes. ctx may
// end the request before its deadline.
Result<std::string> fetch(Dur deadline, const std::string& url, size_t limit, const Context& ctx = {});
Result<Manifest> verifyManifest(std::string_view list, std::string_view signature, const std::string& publicKey);
Result<Manifest> FetchManifest(Dur deadline, const UpdateSettings& s, const Context& ctx = {});
// Downloads the file into dir through a ".part" file checked by its SHA-256.
Result<std::string> DownloadUpdate(Dur deadline, const UpdateFile& f, const std::string& dir,
                                   const Context& ctx = {});

class Updater {
 public:
  // readMode gives the configuration's update mode and saveMode stores one
  // (both under the engine's lock); changed posts a change to the host.
  Updater(UpdateSettings s, std::function<std::string()> readMode,
          std::function<Status(const std::string&)> saveMode, std::function<void()> changed);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Starts the check task once; the first call's version stays in force.
  void start(const std::string& appVersion);
  // Ends the check task and waits for it; later starts do nothing.
  void stop();
  std::optional<UpdateOffer> offer() const;
  // "auto", "tell" or "off"; "off" drops the offer, another mode asks for a
  // check at once. Fails for another mode, or when the configuration cannot
  // be saved (the mode is in force anyway).
  Status setMode(const std::string& mode);
  // Downloads the offered release's file for this device into dir; an empty
  // arch takes any.
  Result<std::string> download(const std::string& os, const std::string& arch, const std::string& kind,
                               const std::string& dir);
  const UpdateSettings& settings() const { return set_; }
  // Ends with stop: the checks and the downloads run under it.
  const Context& context() const { return ctx_; }

 private:
  void modeChanged(const std::string& mode);
  void loop(std::string appVersion);

  UpdateSettings set_;
  std::function<std::string()> readMode_;
  std::function<Status(const std::string&)> saveMode_;
  std::function<void()> changed_;
  mutable std::mutex mu_;  // guards started_, found_, kicked_; never held with the engine's lock
  std::condition_variable cv_;
  bool started_ = false;
  bool kicked_ = false;
  std::optional<UpdateOffer> found_;
  Context ctx_ = Context::background().withCancel();
  Task task_;
};

}  // namespace tdx
