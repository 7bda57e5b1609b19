#include "core/id/config.h"

#include <gnutls/crypto.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/kit/fsx.h"
#include "core/kit/log.h"
#include "core/kit/utf8.h"
#include "core/kit/json.h"

namespace tdx {

namespace {

constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxLabelBytes = 120;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Cuts characters matching drop from both ends; true when anything went.
template <class Pred>
bool trimRunes(std::string& s, Pred drop) {
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    if (!drop(nextRune(s, next))) break;
    start = next;
  }
  // Walk forward to find where the trailing run begins; the label is short.
  size_t end = start, i = start;
  while (i < s.size()) {
    char32_t r = nextRune(s, i);
    if (!drop(r)) end = i;
  }
  if (start == 0 && end == s.size()) return false;
  s = s.substr(start, end - start);
  return true;
}

// The relative path from base to target without looking at the disk; none
// when one is absolute and the other not, or base climbs out of where target
// could be reached from.
std::optional<std::string> lexicalRel(std::string_view base, std::string_view target) {
  PathParts b = splitCleanPath(base), t = splitCleanPath(target);
  if (b.absolute != t.absolute) return std::nullopt;
  size_t common = 0;
  while (common < b.parts.size() && common < t.parts.size() && b.parts[common] == t.parts[common]) ++common;
  std::string out;
  auto add = [&](std::string_view part) {
    if (!out.empty()) out += '/';
    out.append(part);
  };
  for (size_t k = common; k < b.parts.size(); ++k) {
    if (b.parts[k] == "..") return std::nullopt;
    add("..");
  }
  for (size_t k = common; k < t.parts.size(); ++k) add(t.parts[k]);
  return out.empty() ? std::string(".") : out;
}

bool fileMissing(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) != 0;
}

}  // namespace

// --- records -------------------------------------------------------------

Json Folder::toJson() const {
  Json o = Json::object();
  o["id"] = id;
  o["label"] = label;
  o["path"] = path;
  o["rel"] = rel;
  putBool(o, "on_request", onRequest);
  return o;
}

Folder Folder::fromJson(const Json& j) {
  Folder f;
  f.id = jstr(j, "id");
  f.label = jstr(j, "label");
  f.path = jstr(j, "path");
  f.rel = jstr(j, "rel");
  f.onRequest = jbool(j, "on_request");
  return f;
}

Json Account::toJson() const {
  Json o = Json::object();
  o["id"] = id;
  o["provider"] = provider;
  putStr(o, "display", display);
  putBool(o, "umbrek", umbrek);
  return o;
}

Account Account::fromJson(const Json& j) {
  Account a;
  a.id = jstr(j, "id");
  a.provider = jstr(j, "provider");
  a.display = jstr(j, "display");
  a.umbrek = jbool(j, "umbrek");
  return a;
}

Json Device::toJson() const {
  Json o = Json::object();
  o["id"] = id;
  o["name"] = name;
  o["pub"] = pub;
  putStr(o, "platform", platform);
  putInt(o, "created", created);
  putInt(o, "last_seen", lastSeen);
  putBool(o, "online", online);
  putBool(o, "same_network", sameNetwork);
  return o;
}

Device Device::fromJson(const Json& j) {
  Device d;
  d.id = jstr(j, "id");
  d.name = jstr(j, "name");
  d.pub = jstr(j, "pub");
  d.platform = jstr(j, "platform");
  d.created = jint(j, "created");
  d.lastSeen = jint(j, "last_seen");
  d.online = jbool(j, "online");
  d.sameNetwork = jbool(j, "same_network");
  return d;
}

Json Config::toJson() const {
  Json o = Json::object();
  o["device_id"] = deviceId;
  o["name"] = name;
  o["autostart"] = autostart;
  // A caller that adds a folder without clearing foldersNull must not have
  // it vanish from the file: only a list that is empty can be written as null.
  if (foldersNull && folders.empty()) {
    o["folders"] = nullptr;
  } else {
    Json list = Json::array();
    for (const Folder& f : folders) list.push_back(f.toJson());
    o["folders"] = std::move(list);
  }
  if (account) o["account"] = account->toJson();
  putBool(o, "removed", removed);
  putStr(o, "service", service);
  putStr(o, "updates", updates);
  return o;
}

Config Config::fromJson(const Json& j) {
  Config c;
  c.deviceId = jstr(j, "device_id");
  c.name = jstr(j, "name");
  c.autostart = jbool(j, "autostart");
  if (const Json* list = jfind(j, "folders"); list && list->is_array()) {
    c.foldersNull = false;
    for (const Json& f : *list) c.folders.push_back(Folder::fromJson(f));
  }
  if (const Json* a = jfind(j, "account"); a && a->is_object()) c.account = Account::fromJson(*a);
  c.removed = jbool(j, "removed");
  c.service = jstr(j, "service");
  c.updates = jstr(j, "updates");
  return c;
}

Status Config::save() const {
  if (path.empty()) return {};
  return writeStateFile(path, dumpJson(toJson(), 2), 0600);
}

// --- loading -------------------------------------------------------------

std::string machineHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

Result<Config> LoadConfig(const std::string& dataDir, const std::string& deviceId) {
  return LoadConfig(dataDir, deviceId, &machineHostName);
}

Result<Config> LoadConfig(const std::string& dataDir, const std::string& deviceId, std::string (*hostName)()) {
  const std::string path = joinPath(dataDir, "config.json");
  Config cfg;
  auto text = readFile(path);
  if (!text) {
    // Only a missing file means "no configuration yet". Starting empty over
    // a file we merely failed to read would overwrite the user's folders
    // and account at the save below.
    if (!text.error().is(Kind::NotFound)) {
      int code = text.error().code();
      return fail(code ? Error::sys("read config.json", code) : Error::wrap("read config.json", text.error()));
    }
  } else {
    std::string_view body = *text;
    if (body.starts_with(kBom)) body.remove_prefix(kBom.size());
    auto json = parseJson(body);
    if (json && json->is_object()) {
      cfg = Config::fromJson(*json);
    } else {
      // Keep the unreadable file for the user; if it cannot be moved aside,
      // refuse to start rather than overwrite it with an empty configuration.
      std::string broken = path + ".broken";
      if (::rename(path.c_str(), broken.c_str()) != 0) return fail(Error::sys("rename config.json", errno));
      cfg = Config();
    }
  }
  cfg.path = path;

  // A folder ID names files under the data directory; one that is not a
  // plain name could reach outside it. The entry leaves the file at the
  // next save; dropping it alone is no reason to write.
  std::erase_if(cfg.folders, [](const Folder& f) {
    if (validFolderId(f.id)) return false;
    logLine("config: dropping folder with unsafe id {}", dumpJson(Json(f.id)));
    return true;
  });

  bool dirty = false;
  if (cfg.deviceId != deviceId) {
    cfg.deviceId = deviceId;
    dirty = true;
  }
  if (cfg.name.empty()) {
    std::string host = hostName ? hostName() : std::string();
    if (host.size() >= 6 && host.ends_with(".local")) host.resize(host.size() - 6);
    // Checked after the suffix goes: a host called just ".local" must not
    // leave the device without a name.
    cfg.name = host.empty() ? "machine" : host;
    dirty = true;
  }
  cfg.name = cutUtf8(cfg.name, kMaxNameBytes);

  if (dirty) {
    if (auto r = cfg.save(); !r) return fail(r.error());
  }
  return cfg;
}

// --- names and paths -----------------------------------------------------

bool validFolderId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string randomID() {
  unsigned char b[8];
  if (gnutls_rnd(GNUTLS_RND_RANDOM, b, sizeof b) != 0) {
    // Without a secure random source no folder ID (nor key) can be trusted.
    logLine("config: secure random source failed");
    std::abort();
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 0x0F];
  }
  return out;
}

Result<std::string> HomeDir() {
  const char* snap = std::getenv("SNAP_REAL_HOME");
  if (snap && *snap) return std::string(snap);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home);
  return fail("The home folder is unknown: HOME is not set.");
}

std::string homeRel(const std::string& path) {
  auto home = HomeDir();
  if (!home) return {};
  auto rel = lexicalRel(*home, path);
  if (!rel || *rel == ".") return {};
  // Outside the home folder. A folder inside it whose name merely starts
  // with two dots ("..notes") is inside and keeps its relative form.
  if (*rel == ".." || rel->starts_with("../")) return {};
  return *rel;
}

namespace {

// A part beginning with a dot is where programs keep their settings, keys and
// start-up entries ("~/.ssh", "~/.config/autostart"); the offering device
// chose the path, so it never picks such a place for us.
bool hiddenPart(std::string_view rel) {
  for (size_t at = 0;;) {
    if (rel.substr(at).starts_with('.')) return true;
    size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos) return false;
    at = slash + 1;
  }
}

}  // namespace

std::string defaultJoinPath(const std::string& label, const std::string& rel) {
  std::string home = HomeDir().value_or(std::string());
  if (!rel.empty() && safeRel(rel) && !hiddenPart(rel)) return joinPath(home, rel);
  return joinPath(home, cleanLabel(label));
}

namespace {

// A Unicode format character (general category Cf) is invisible and changes
// how the text around it shows: U+202E, U+200B, U+FEFF ...
bool isFormatRune(char32_t r) { return u_charType(UChar32(r)) == U_FORMAT_CHAR; }

}  // namespace

std::string cleanLabel(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (size_t i = 0; i < label.size();) {
    char32_t r = nextRune(label, i);
    switch (r) {
      case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
        out += '_';
        break;
      default:
        // Controls (C0, DEL, C1) and format characters (a right-to-left
        // override, a zero-width space) would make a name read as another.
        if (r >= 0x20 && !(r >= 0x7F && r <= 0x9F) && !isFormatRune(r)) appendRune(out, r);
    }
  }
  // Repeated until nothing changes: one pass of each can leave dots inside
  // white space (".." between two ideographic spaces), and ".." as a folder
  // name would point at the parent of the home folder.
  for (;;) {
    bool a = trimRunes(out, [](char32_t r) { return r == U'.' || r == U' '; });
    bool b = trimRunes(out, isSpaceRune);
    if (!a && !b) break;
  }
  if (out.empty()) out = "Shared folder";
  return cutUtf8(out, kMaxLabelBytes);
}

void MigrateLog(const std::string& dataDir) {
  for (const char* suffix : {"", ".1", ".old"}) {
    std::string to = joinPath(dataDir, std::string("tandrelle.log") + suffix);
    if (!fileMissing(to)) continue;
    std::string from = joinPath(dataDir, std::string("tandex.log") + suffix);
    // Never replace a log that appeared since the look-up.
    auto r = renameNoReplace(from, to);
    if (!r && r.error().code() == EINVAL) (void)::rename(from.c_str(), to.c_str());  // no RENAME_NOREPLACE here
  }
}

}  // namespace tdx
