/*
 * Makes one row per folder, with its texts already formatted, so that Row::value() only hands out
 * stored values. show() pairs each folder with its current access grant, and follow() remakes a
 * row when the folder, the grant or the locale changed.
 */
#include "app/model/folder_list.h"

#include <algorithm>

#include "app/support/folder_access.h"
#include "app/support/format.h"
#include "app/support/utf8.h"

namespace tdx::app {

FolderList::FolderList(size_t limit, QObject* parent)
    : ListModel(QMetaEnum::fromType<Role>(), rows_, parent), limit_(limit) {}

QVariant FolderList::Row::value(int role) const {
  switch (Role(role)) {
    case folderId: return q(folder.id);
    case Role::label: return label;
    case Role::path: return path;
    case Role::displayPath: return displayPath;
    case Role::status: return status;
    case Role::tone: return int(tone);
    case Role::detail: return detail;
    case Role::missing: return folder.missing.value_or(false);
    case Role::covered: return covered;
  }
  return {};
}

// A missing folder is a problem whatever its status says. The first three statuses match by their
// beginning, so "Syncing 3 files" is Busy, while "Up to date" must match exactly; anything else is
// Off.
Tone FolderList::toneOf(const Folder& f) {
  if (f.missing.value_or(false)) return Tone::Problem;
  if (f.status.starts_with("Problem")) return Tone::Problem;
  if (f.status.starts_with("Syncing")) return Tone::Busy;
  if (f.status.starts_with("Waiting")) return Tone::Waiting;
  if (f.status == "Up to date") return Tone::Good;
  return Tone::Off;
}

std::string FolderList::detailOf(const Folder& f) {
  std::string out = Format::count(f.files, "file") + " · " + Format::bytes(f.bytes);
  if (f.onDevices && !f.onDevices->empty()) {
    // Sorted in a copy, as the folder is const; the same names in another order give the same
    // text.
    std::vector<std::string> names = *f.onDevices;
    std::sort(names.begin(), names.end());
    out += " · also on " + Format::join(names);
  }
  return out;
}

void FolderList::show(const std::vector<Folder>& folders) {
  // Rows made in another locale are made again: their numbers read differently.
  const QLocale locale;
  // Taken before locale_ is overwritten, which would make the two equal.
  const bool remake = locale != locale_;
  locale_ = locale;
  // A limit of 3 shows 3 of 5 folders, or both of 2.
  const size_t n = limit_ ? std::min(limit_, folders.size()) : folders.size();
  std::vector<Source> sources;
  sources.reserve(n);
  // The grant is asked for on each call, since it is not part of the folder that follow()
  // compares.
  for (size_t i = 0; i < n; ++i) sources.push_back({&folders[i], FolderAccess::covers(folders[i].path)});
  follow(
      rows_, sources,
      [remake](const Row& r, const Source& s) { return !remake && r.covered == s.covered && r.folder == *s.folder; },
      [](const Source& s) {
        const Folder& f = *s.folder;
        return Row{.key = f.id,
                   .folder = f,
                   .covered = s.covered,
                   .label = q(f.label),
                   .path = q(f.path),
                   .displayPath = q(Format::path(f.path)),
                   .status = q(f.status),
                   .detail = q(detailOf(f)),
                   .tone = toneOf(f)};
      });
}

}  // namespace tdx::app
