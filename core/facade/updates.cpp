/*
 * Finds, checks and downloads new versions. The Updater's background loop fetches the signed list,
 * compares its version with the running one and keeps a newer one in found_, which offer() copies
 * out and download() picks a file from. A list is parsed only after its signature holds, and a
 * downloaded file gets its real name only after its hash matches the list. mu_ guards found_,
 * kicked_ and started_; the host's callbacks run without it.
 */
#include "core/facade/updates.h"

#include <fcntl.h>
#include <nettle/eddsa.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>

#include "core/id/encoding.h"
#include "core/kit/fsx.h"
#include "core/kit/json.h"
#include "core/kit/log.h"
#include "core/kit/utf8.h"
#include "core/service/http.h"

namespace tdx {

const char* const kUpdatePublicKey = "KrquEarRUCoN2c0Mg9thBtvVGy0X9mwT6nVqN9qX9I8=";

namespace {

const Error kBadSignature("the download list's signature doesn't match");

// Reads one version element as a number. Anything that is not wholly a number counts as 0, as do
// an empty element and one too large for 64 bits: "+5" gives 5, "2-beta" gives 0.
int64_t versionPart(std::string_view p) {
  if (!p.empty() && p[0] == '+') p.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return 0;
  return v;
}

// The pieces point into the caller's text, which must outlive them. "1..2" gives "1", an empty
// piece and "2"; an empty text gives one empty piece.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Two downloads to one part file would mix their bytes: the second waits.
struct PartFiles {
  std::mutex mu;  // guards busy
  std::condition_variable cv;
  std::set<std::string> busy;
};
PartFiles& partFiles() {
  static PartFiles p;
  return p;
}

// Holds one part path for as long as it lives; the constructor blocks while another claim has the
// same path.
class PartClaim {
 public:
  explicit PartClaim(std::string path) : path_(std::move(path)) {
    auto& p = partFiles();
    std::unique_lock lk(p.mu);
    p.cv.wait(lk, [&] { return !p.busy.count(path_); });
    p.busy.insert(path_);
  }
  ~PartClaim() {
    auto& p = partFiles();
    {
      std::lock_guard lk(p.mu);
      p.busy.erase(path_);
    }
    // Waiters for different paths share one condition variable, so waking a single one could pick
    // a thread whose path is still busy.
    p.cv.notify_all();
  }

 private:
  std::string path_;
};

}  // namespace

UpdateFile UpdateFile::fromJson(const Json& j) {
  UpdateFile f;
  f.os = jstr(j, "os");
  f.arch = jstr(j, "arch");
  f.kind = jstr(j, "kind");
  f.file = jstr(j, "file");
  f.url = jstr(j, "url");
  f.size = jint(j, "size");
  f.sha256 = jstr(j, "sha256");
  return f;
}

Json UpdateFile::toJson() const {
  Json j = Json::object();
  j["os"] = os;
  j["arch"] = arch;
  j["kind"] = kind;
  j["file"] = file;
  j["url"] = url;
  j["size"] = size;
  j["sha256"] = sha256;
  return j;
}

Json UpdateOffer::toJson() const {
  Json j = Json::object();
  j["version"] = version;
  putStr(j, "notes", notes);
  Json fs = Json::array();
  for (const auto& f : files) fs.push_back(f.toJson());
  // An offer without files carries null here, not an empty array.
  j["files"] = fs.empty() ? Json(nullptr) : std::move(fs);
  return j;
}

// Compares element by element as numbers, with missing elements as 0: "1.10" is newer than "1.9",
// and "1.2" and "1.2.0" are equal, so neither is newer.
bool NewerVersion(const std::string& a, const std::string& b) {
  std::string ta = trimSpace(a), tb = trimSpace(b);
  auto pa = splitDots(ta);
  auto pb = splitDots(tb);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    int64_t x = i < pa.size() ? versionPart(pa[i]) : 0;
    int64_t y = i < pb.size() ? versionPart(pb[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

namespace {

Result<std::string> get(const Context& ctx, const std::string& url, size_t limit) {
  HttpRequest req;
  req.url = url;
  // Asks caches on the way to check with the server first, so that a newly published list is not
  // hidden by a stored one.
  req.headers.emplace_back("Cache-Control", "no-cache");
  req.maxBody = limit;
  req.followRedirects = true;
  auto got = httpDo(ctx, req);
  if (!got) return fail(got.error());
  if (got->status != 200) return fail(url + ": " + got->statusLine);
  return std::move(got->body);
}

}  // namespace

Result<std::string> fetch(Dur deadline, const std::string& url, size_t limit, const Context& ctx) {
  return get(ctx.withTimeout(deadline), url, limit);
}

Result<Manifest> verifyManifest(std::string_view list, std::string_view signature, const std::string& publicKey) {
  auto sig = base64Decode(trimSpace(signature));
  auto pub = base64Decode(publicKey);
  // The sizes are checked first because the verify call reads a fixed number of bytes from both
  // buffers. Text that does not decode gets the same error as a signature that does not match.
  if (!sig || !pub || sig->size() != ED25519_SIGNATURE_SIZE || pub->size() != ED25519_KEY_SIZE ||
      !ed25519_sha512_verify(pub->data(), list.size(), reinterpret_cast<const uint8_t*>(list.data()), sig->data()))
    return fail(kBadSignature);
  auto j = parseJson(list);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("the download list is not a JSON object");
  Manifest m;
  m.app = jstr(*j, "app");
  m.version = jstr(*j, "version");
  m.date = jstr(*j, "date");
  m.notes = jstr(*j, "notes");
  for (const auto& f : jarr(*j, "files"))
    if (f.is_object()) m.files.push_back(UpdateFile::fromJson(f));
  if (m.app != "tandrelle" || m.version.empty()) return fail("not Tandrelle' download list");
  return m;
}

Result<Manifest> FetchManifest(Dur deadline, const UpdateSettings& s, const Context& ctx) {
  const char* env = std::getenv("TDX_MANIFEST");
  // An empty variable counts as unset. A list from the variable's address must still carry a
  // signature that fits s.publicKey.
  std::string url = env && *env ? env : s.manifestUrl;
  // The list and its signature share the one deadline.
  Context within = ctx.withTimeout(deadline);
  auto list = get(within, url, s.listLimit);
  if (!list) return fail(list.error());
  auto sig = get(within, url + ".sig", s.signatureLimit);
  if (!sig) return fail(sig.error());
  return verifyManifest(*list, *sig, s.publicKey);
}

Result<std::string> DownloadUpdate(Dur deadline, const UpdateFile& f, const std::string& dir, const Context& ctx) {
  if (f.sha256.empty()) return fail("no file for this computer");
  // The list names the file; only its last element may choose where it lands.
  std::string name = baseName(f.file);
  if (name.empty() || name == "." || name == ".." || name == "/") return fail("no file for this computer");
  if (auto made = mkdirAll(dir, 0755); !made) return fail(made.error());
  std::string target = joinPath(dir, name);
  std::string part = target + ".part";
  // Declared before fd, so it is released after the file is closed, and the next download of this
  // name starts only then.
  PartClaim claim(part);

  UniqueFd fd;
  int64_t got = 0;
  // One byte more than the list promises is enough to expose an oversized body: for a size of 10
  // the transfer stops at 11 bytes, and the hash check then rejects them.
  const int64_t limit = f.size + 1;
  std::optional<Error> writeErr;
  sha256_ctx sha;
  sha256_init(&sha);
  auto openPart = [&] {
    // Opens on first use and truncates what an earlier attempt left. O_NOFOLLOW makes the open
    // fail if the part name is a symbolic link.
    if (!fd) fd = UniqueFd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    return bool(fd);
  };
  HttpRequest req;
  req.url = f.url;
  req.followRedirects = true;
  req.onBody = [&](std::string_view piece) {
    if (!openPart()) {
      // Returning false only stops the transfer, so the reason is kept in writeErr for the checks
      // below.
      writeErr = Error::sys("write " + part, errno);
      return false;
    }
    piece = piece.substr(0, size_t(std::max<int64_t>(0, limit - got)));
    sha256_update(&sha, piece.size(), reinterpret_cast<const uint8_t*>(piece.data()));
    if (auto st = writeAll(fd.get(), piece, "write " + part); !st) {
      writeErr = st.error();
      return false;
    }
    got += int64_t(piece.size());
    return got < limit;
  };
  auto answer = httpDo(ctx.withTimeout(deadline), req);
  auto dropPart = [&](Error e) -> Result<std::string> {
    fd.reset();
    ::unlink(part.c_str());
    return fail(std::move(e));
  };
  if (!answer) return dropPart(Error::withCause("No connection. Try again when you're online.", answer.error()));
  if (answer->status != 200) return dropPart(Error("download: " + answer->statusLine));
  if (writeErr) return dropPart(*writeErr);
  // An answer with an empty body never reached onBody; opening here lets it go through the same
  // sync and hash checks.
  if (!openPart()) return dropPart(Error::sys("write " + part, errno));
  // The file appears under its real name only once its bytes are on disk.
  if (::fsync(fd.get()) != 0) return dropPart(Error::sys("write " + part, errno));
  fd.reset();
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&sha, sizeof digest, digest);
  // The list's hash is lowered first, so the case of its hex digits does not matter.
  if (hexEncode(digest) != lower(f.sha256)) return dropPart(Error("the download doesn't match the release"));
  if (::rename(part.c_str(), target.c_str()) != 0) return dropPart(Error::sys("rename " + part, errno));
  // The name itself must outlast a crash before the file is offered to run.
  if (auto named = flushDir(dir); !named) return fail(named.error());
  return target;
}

Updater::Updater(UpdateSettings s, std::function<std::string()> readMode,
                 std::function<Status(const std::string&)> saveMode, std::function<void()> changed)
    : set_(std::move(s)),
      readMode_(std::move(readMode)),
      saveMode_(std::move(saveMode)),
      changed_(std::move(changed)) {}

Updater::~Updater() { stop(); }

// Does nothing on a second call or after stop(), whose cancel is final for this object.
void Updater::start(const std::string& appVersion) {
  std::lock_guard lk(mu_);
  if (started_ || ctx_.done()) return;
  started_ = true;
  task_.start("update-checks", [this, appVersion] { loop(appVersion); });
}

void Updater::stop() {
  ctx_.cancel();
  {
    // Taking the lock for a moment closes a gap: a loop that has just found nothing to do is
    // asleep before the notify comes, and a later one sees the cancel. The lock is released before
    // the join because the loop needs it to finish.
    std::lock_guard lk(mu_);
  }
  cv_.notify_all();
  task_.join();
}

std::optional<UpdateOffer> Updater::offer() const {
  std::lock_guard lk(mu_);
  return found_;
}

Status Updater::setMode(const std::string& mode) {
  if (mode != "auto" && mode != "tell" && mode != "off") return fail("unknown update setting");
  // Saved before modeChanged wakes the loop, since the loop reads the mode back through readMode_.
  Status saved = saveMode_(mode);
  modeChanged(mode);
  changed_();
  return saved;
}

Result<std::string> Updater::download(const std::string& os, const std::string& arch, const std::string& kind,
                                      const std::string& dir) {
  // Works on a copy, so a check that replaces the offer meanwhile does not disturb the download.
  auto offered = offer();
  if (!offered) return fail("No update is waiting.");
  for (const UpdateFile& f : offered->files) {
    // The first match in list order wins. An empty arch accepts any file of the right system and
    // kind, and "universal" fits every arch asked for.
    if (f.os == os && (arch.empty() || f.arch == arch || f.arch == "universal") && f.kind == kind)
      return DownloadUpdate(set_.downloadLimit, f, dir, ctx_);
  }
  return fail("This update has no download for this device.");
}

// "off" withdraws the offer at once. Another mode wakes a started loop to check now instead of at
// the end of its wait.
void Updater::modeChanged(const std::string& mode) {
  {
    std::lock_guard lk(mu_);
    if (mode == "off") {
      found_.reset();
    } else if (started_) {
      kicked_ = true;
    }
  }
  cv_.notify_all();
}

void Updater::loop(std::string appVersion) {
  const Clock& clock = *set_.clock;
  Dur wait = set_.firstWait;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      clock.waitFor(cv_, lk, wait, [&] { return kicked_ || ctx_.done(); });
      if (ctx_.done()) return;
      // Cleared before the check begins, so a mode change that arrives during the fetch brings on
      // another round.
      kicked_ = false;
    }
    // "auto" and "tell" are treated alike here; only "off" skips the fetch.
    if (readMode_() == "off") {
      wait = set_.checkEvery;
      continue;
    }
    auto m = FetchManifest(set_.fetchLimit, set_, ctx_);
    // Leaves before the error is logged, because a fetch cut short by stop() is no failure worth a
    // line.
    if (ctx_.done()) return;
    if (!m) {
      logLine("updates: {}", m.error().text());
      // found_ is left as it was, so an offer made earlier survives a failed check.
      wait = set_.retryAfter;
      continue;
    }
    std::optional<UpdateOffer> next;
    if (NewerVersion(m->version, appVersion)) next = UpdateOffer{m->version, m->notes, m->files};
    bool changed;
    {
      std::lock_guard lk(mu_);
      // True when an offer appears, goes away or changes version. New notes for the same version
      // are stored without telling the host.
      changed = next.has_value() != found_.has_value() || (next && found_ && next->version != found_->version);
      found_ = std::move(next);
    }
    // Called outside the lock, so the host may call offer() from the callback without deadlock.
    if (changed && changed_) changed_();
    wait = set_.checkEvery;
  }
}

}  // namespace tdx
