/*
 * Lists recovered files in the order given, keyed by path, each with a detail line that show()
 * writes before follow() compares the rows.
 */
#include "app/model/recovered_file_list.h"

#include "app/support/format.h"
#include "app/support/utf8.h"

namespace tdx::app {

RecoveredFileList::RecoveredFileList(QObject* parent) : ListModel(QMetaEnum::fromType<Role>(), rows_, parent) {}

QVariant RecoveredFileList::Row::value(int role) const {
  switch (Role(role)) {
    case path: return q(file.path);
    case name: return q(file.name);
    case detail: return words;
    case folder: return q(file.folder);
    case rel: return q(file.rel);
  }
  return {};
}

std::string RecoveredFileList::detailOf(const RecoveredFile& r, int64_t nowMs) {
  std::string out = r.folder;
  size_t slash = r.rel.rfind('/');
  // Only the directories are kept: "Trips/Rome/a.jpg" in "Photos" gives "Trips/Rome", then "Photos
  // › Trips › Rome". A file without a slash adds nothing.
  std::string dir = slash == std::string::npos ? "" : r.rel.substr(0, slash);
  size_t start = 0;
  while (start <= dir.size()) {
    size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    // Empty parts, as from a doubled slash, are skipped.
    if (end > start) out += " › " + dir.substr(start, end - start);
    start = end + 1;
  }
  return out + " · " + Format::when(r.when, nowMs) + " · " + Format::bytes(r.size);
}

void RecoveredFileList::show(const std::vector<RecoveredFile>& files, int64_t nowMs) {
  std::vector<Source> sources;
  sources.reserve(files.size());
  for (const RecoveredFile& f : files) sources.push_back({&f, q(detailOf(f, nowMs))});
  // The words are compared too, because they depend on nowMs and can change for an unchanged file.
  follow(
      rows_, sources, [](const Row& r, const Source& s) { return r.words == s.words && r.file == *s.file; },
      [](const Source& s) { return Row{.key = s.file->path, .file = *s.file, .words = s.words}; });
}

}  // namespace tdx::app
