// The page the main window shows once signed in: chosen in the sidebar, by
// the tooling or by a test, and followed by the window's title. One per
// shell, which owns it. Main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tdx::app {

namespace Pages {
Q_NAMESPACE
QML_NAMED_ELEMENT(Pages)

enum class Page { Folders, Devices, Recovered, Account };
Q_ENUM_NS(Page)

}  // namespace Pages

using Page = Pages::Page;

struct PageInfo {
  Page page;
  const char* raw;  // the name the tooling's switches and marks use
  const char* title;
  const char* symbol;
};
// In the sidebar's order.
const std::vector<PageInfo>& allPages();
std::optional<Page> pageFromRaw(const std::string& raw);

class PageSelection : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(tdx::app::Pages::Page page READ page WRITE setPage NOTIFY pageChanged)

 public:
  // No default: the views must get the shell's selection from create(), not one of their own.
  explicit PageSelection(QObject* parent) : QObject(parent) {}
  // The selection of the engine's shell.
  static PageSelection* create(QQmlEngine* qml, QJSEngine* js);

  Page page() const { return page_; }
  void setPage(Page p);
  QString title() const;

 signals:
  void pageChanged();

 private:
  Page page_ = Page::Folders;
};

}  // namespace tdx::app
