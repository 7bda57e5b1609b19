/*
 * Tracks which folders a sandboxed run may reach. Grants live twice: in active() for this run, and
 * in the settings as data that restoreAll turns back into active grants at the next start. grant
 * adds to both and prune removes from both, while covers looks only at the active ones. Without
 * APP_SANDBOX_CONTAINER_ID in the environment those calls change nothing, covers accepts every
 * path and problem objects to none.
 */
#include "app/support/folder_access.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include <QByteArray>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QVariantMap>

namespace tdx::app::FolderAccess {

namespace {

constexpr const char* kKey = "folderBookmarks";

struct Fixed {
  std::once_flag once;
  bool sandboxed = false;
  std::string home;
};

// Held by pointer because a once_flag cannot be rearmed: resetForTesting swaps in a new Fixed so
// that the environment is read again.
std::unique_ptr<Fixed>& fixedSlot() {
  static std::unique_ptr<Fixed> f = std::make_unique<Fixed>();
  return f;
}

Fixed& fixed() {
  Fixed& f = *fixedSlot();
  std::call_once(f.once, [&] {
    f.sandboxed = std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr;
    const char* env = std::getenv("HOME");
    // In a sandbox HOME may name the container, so the home folder then comes from the user
    // database. Qt's answer is the last resort.
    if (!f.sandboxed && env && *env) {
      f.home = env;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
      f.home = pw->pw_dir;
    } else {
      f.home = QDir::homePath().toStdString();
    }
  });
  return f;
}

// Grants whose access was started in this run, by saved path.
std::map<std::string, std::string>& active() {
  static std::map<std::string, std::string> a;
  return a;
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The opaque grant data: the folder's path and the identity of its inode.
std::optional<QByteArray> bookmark(const std::string& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  // Device and inode are stored as text because a JSON number read as a double loses exactness
  // above 2^53.
  QJsonObject o{{"path", QString::fromStdString(folder)},
                {"dev", QString::number(qulonglong(st.st_dev))},
                {"ino", QString::number(qulonglong(st.st_ino))}};
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

struct Resolved {
  std::string folder;
  bool stale = false;
};

// The folder the data names, stale when the path now holds another folder.
std::optional<Resolved> resolve(const QByteArray& data) {
  QJsonObject o = QJsonDocument::fromJson(data).object();
  std::string folder = o.value("path").toString().toStdString();
  struct stat st{};
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  // A folder deleted and made again at the same path usually has another inode: it still resolves,
  // but as stale.
  bool same = o.value("dev").toString() == QString::number(qulonglong(st.st_dev)) &&
              o.value("ino").toString() == QString::number(qulonglong(st.st_ino));
  return Resolved{folder, !same};
}

bool startAccess(const std::string& folder) { return ::access(folder.c_str(), R_OK | X_OK) == 0; }

QVariantMap readSaved() {
  QSettings settings;
  QVariant v = settings.value(kKey);
  if (v.typeId() != QMetaType::QVariantMap) return {};
  QVariantMap map = v.toMap();
  // A single entry of the wrong type makes the whole map read as empty.
  for (const QVariant& data : map)
    if (data.typeId() != QMetaType::QByteArray) return {};
  return map;
}

void writeSaved(const QVariantMap& map) {
  QSettings settings;
  settings.setValue(kKey, map);
}

}  // namespace

bool sandboxed() { return fixed().sandboxed; }
const std::string& home() { return fixed().home; }
std::string containerHome() { return QDir::homePath().toStdString(); }

// Works on the text alone and follows no symbolic links. "/a/./b//../c/" becomes "/a/c", "/.."
// becomes "/", "../x" keeps its leading "..", and an empty path becomes ".".
std::string standardize(const std::string& path) {
  bool absolute = path.starts_with("/");
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

bool inside(const std::string& parent, const std::string& child) {
  std::string p = lower(standardize(parent)), c = lower(standardize(child));
  if (p == c) return true;
  // The closing slash keeps /data/docs from containing /data/docs2, while /data/Docs does contain
  // /data/docs/x, as case is ignored. The root already ends in a slash and gets no second one.
  std::string prefix = p.ends_with("/") ? p : p + "/";
  return c.starts_with(prefix);
}

void restoreAll() {
  if (!sandboxed()) return;
  QVariantMap saved = readSaved();
  for (auto it = saved.begin(); it != saved.end(); ++it) {
    auto resolved = resolve(it.value().toByteArray());
    // A grant that fails here is skipped but stays saved, so a folder that is away for now gets
    // another try at the next start.
    if (!resolved || !startAccess(resolved->folder)) continue;
    active()[it.key().toStdString()] = resolved->folder;
    if (resolved->stale)
      if (auto fresh = bookmark(resolved->folder)) it.value() = *fresh;
  }
  writeSaved(saved);
}

void grant(const std::string& folder) {
  if (!sandboxed()) return;
  std::string key = standardize(folder);
  if (active().contains(key)) return;
  startAccess(folder);
  active()[key] = folder;
  auto data = bookmark(folder);
  // Without identity data the grant lasts for this run only.
  if (!data) return;
  QVariantMap saved = readSaved();
  saved[QString::fromStdString(key)] = *data;
  writeSaved(saved);
}

bool covers(const std::string& path) {
  if (!sandboxed()) return true;
  if (inside(containerHome(), path)) return true;
  for (const auto& [key, folder] : active())
    if (inside(key, path)) return true;
  return false;
}

void prune(const std::vector<std::string>& keeping) {
  if (!sandboxed()) return;
  QVariantMap saved = readSaved();
  for (auto it = saved.begin(); it != saved.end();) {
    std::string key = it.key().toStdString();
    bool needed = false;
    // A grant stays if it contains at least one kept path; an empty list therefore drops all saved
    // grants.
    for (const std::string& p : keeping) needed = needed || inside(key, p);
    if (needed) {
      ++it;
      continue;
    }
    active().erase(key);  // access to a folder needs no explicit stop here
    it = saved.erase(it);
  }
  writeSaved(saved);
}

std::string realPath(const std::string& path) {
  std::string container = containerHome();
  if (!sandboxed() || container == home() || !inside(container, path)) return path;
  // With container /c/Data and home /home/u, /c/Data/Docs becomes /home/u/Docs, and the container
  // itself becomes /home/u. The cut goes by length, so the path must begin with the container's
  // path as containerHome spells it.
  return home() + (path.size() > container.size() ? path.substr(container.size()) : "");
}

std::optional<std::string> problem(const std::string& path) {
  if (!sandboxed()) return std::nullopt;
  // Tested before the library check, which would also catch the home folder, since it contains the
  // library, but with a less helpful message.
  if (lower(standardize(path)) == lower(home()))
    return "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or Documents.";
  std::string library = home() + "/Library";
  // Both directions matter: a folder above the library, such as the root, would take it along.
  if (inside(library, path) || inside(path, library))
    return "System and application folders cannot be synced (" + library + ").";
  return std::nullopt;
}

// Saved grants stay in the settings. A reference obtained from home() earlier is dangling after
// this.
void resetForTesting() {
  fixedSlot() = std::make_unique<Fixed>();
  active().clear();
}

}  // namespace tdx::app::FolderAccess
