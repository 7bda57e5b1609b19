/*
 * Tracks two sets of paths, with running totals for the away set, and stores both sets as a small
 * JSON object. The totals move by the sizes the caller passes in, so the size taken off must be
 * the one that was added. On loading, away paths go through the caller's callback, while pinned
 * ones are inserted directly.
 */
#include "core/folder/on_request_sets.h"

#include "core/kit/fsx.h"
#include "core/kit/json.h"

namespace tdx {

namespace {

void appendPaths(std::string& out, const char* key, const std::set<std::string>& paths) {
  if (paths.empty()) return;
  // More than the opening brace means a member came before, so a comma is due. An empty set writes
  // no key at all.
  if (out.size() > 1) out += ',';
  appendJsonString(out, key);
  out += ":[";
  bool first = true;
  for (const auto& p : paths) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, p);
  }
  out += ']';
}

}  // namespace

bool OnRequestSets::markAway(const std::string& rel, int64_t size) {
  if (!away_.insert(rel).second) return false;
  ++awayFiles_;
  awayBytes_ += size;
  return true;
}

bool OnRequestSets::unmarkAway(const std::string& rel, std::optional<int64_t> liveSize) {
  if (away_.empty() || !away_.erase(rel)) return false;
  if (liveSize) {
    --awayFiles_;
    awayBytes_ -= *liveSize;
  }
  return true;
}

bool OnRequestSets::replaced(const std::string& rel, std::optional<int64_t> before, std::optional<int64_t> after) {
  if (!isAway(rel)) return false;
  // The old size leaves before the new one enters: a change from 100 to 120 bytes keeps the count
  // and adds 20.
  if (before) {
    --awayFiles_;
    awayBytes_ -= *before;
  }
  if (after) {
    ++awayFiles_;
    awayBytes_ += *after;
    return false;
  }
  away_.erase(rel);
  return true;
}

bool OnRequestSets::pinned(const std::string& rel) const {
  if (pinned_.empty()) return false;
  // Climbs by whole path components: a/b/c is tried, then a/b, then a, so a pin on a does not
  // cover ab.
  for (std::string_view p = rel;;) {
    if (pinned_.count(std::string(p))) return true;
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return false;
    p = p.substr(0, slash);
  }
}

void OnRequestSets::setPinned(const std::string& rel, bool on) {
  if (on)
    pinned_.insert(rel);
  else
    pinned_.erase(rel);
}

void OnRequestSets::load(const std::function<void(const std::string& rel)>& markIfLive) {
  auto text = readFile(file_);
  if (!text) return;
  auto j = parseJson(*text);
  if (!j || !j->is_object()) return;
  for (const auto& p : jarr(*j, "away"))
    if (p.is_string()) markIfLive(p.get<std::string>());
  for (const auto& p : jarr(*j, "pinned"))
    if (p.is_string() && safeRel(p.get<std::string>())) pinned_.insert(p.get<std::string>());
}

void OnRequestSets::write() const {
  std::string out = "{";
  appendPaths(out, "away", away_);
  appendPaths(out, "pinned", pinned_);
  out += '}';
  (void)writeStateFile(file_, out, 0600);
}

}  // namespace tdx
