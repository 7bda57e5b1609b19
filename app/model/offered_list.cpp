/*
 * Lists offered folders in the order given, keyed by folder ID. show() passes pointers into the
 * caller's list to follow(), and the rows keep copies.
 */
#include "app/model/offered_list.h"
#include "app/support/utf8.h"

namespace tdx::app {

OfferedList::OfferedList(QObject* parent) : ListModel(QMetaEnum::fromType<Role>(), rows_, parent) {}

QVariant OfferedList::Row::value(int role) const {
  switch (Role(role)) {
    case folderId: return q(folder.id);
    case label: return q(folder.label);
    case from: return q(folder.from);
    case fromId: return q(folder.fromId);
    case reachable: return folder.reachable;
    case suggestedPath: return q(folder.suggestedPath);
    case Role::source: return source;
  }
  return {};
}

void OfferedList::show(const std::vector<OfferedFolder>& offered) {
  std::vector<Source> sources;
  sources.reserve(offered.size());
  for (const OfferedFolder& o : offered) sources.push_back({&o});
  // Comparing the folder is enough, as the source text is made from its fields alone.
  follow(
      rows_, sources, [](const Row& r, const Source& s) { return r.folder == *s.folder; },
      [](const Source& s) {
        const OfferedFolder& o = *s.folder;
        // An unreachable "Desk" reads "on Desk · offline now", a reachable one "on Desk".
        return Row{.key = o.id, .folder = o, .source = q("on " + o.from + (o.reachable ? "" : " · offline now"))};
      });
}

}  // namespace tdx::app
