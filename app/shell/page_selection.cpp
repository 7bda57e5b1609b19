/*
 * Holds the current page and looks up names and titles in one table, whose order the sidebar
 * follows. The shell's window title follows pageChanged, so changes must go through setPage().
 */
#include "app/shell/page_selection.h"

#include "app/shell/shell.h"
#include "app/support/scope.h"

namespace tdx::app {

const std::vector<PageInfo>& allPages() {
  static const std::vector<PageInfo> pages = {
      {Page::Folders, "folders", "Folders", "folder"},
      {Page::Devices, "devices", "Computers", "desktopcomputer"},
      {Page::Recovered, "recovered", "Recovered Files", "clock.arrow.circlepath"},
      {Page::Account, "account", "Account", "person.crop.circle"},
  };
  return pages;
}

std::optional<Page> pageFromRaw(const std::string& raw) {
  // An exact match on the raw name, not the title: "devices" gives Page::Devices, "Computers"
  // gives none.
  for (const PageInfo& p : allPages())
    if (raw == p.raw) return p.page;
  return std::nullopt;
}

PageSelection* PageSelection::create(QQmlEngine*, QJSEngine* js) {
  auto* shell = qobject_cast<Shell*>(Scope::of(js).shell);
  // The shell owns the selection, so the engine is handed it through keptByOwner().
  return shell ? keptByOwner(&shell->pages()) : nullptr;
}

void PageSelection::setPage(Page p) {
  if (p == page_) return;
  page_ = p;
  emit pageChanged();
}

QString PageSelection::title() const {
  for (const PageInfo& p : allPages())
    if (p.page == page_) return p.title;
  return {};
}

}  // namespace tdx::app
