// Choosing a folder: the desktop's folder dialog behind an interface the
// tests script. The answer comes later, on the main thread; the window goes
// on painting while the dialog is up.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QPointer>
#include <QString>

class QQmlComponent;
class QQmlEngine;
class QWindow;

namespace tdx::app {

struct FolderRequest {
  QString title;        // what the user is asked to do
  QString acceptLabel;  // the confirming button ("Sync This Folder")
  std::string startDir;
  bool canCreate = true;
};

class FolderChooser {
 public:
  using Done = std::function<void(std::optional<std::string>)>;  // the folder, or nothing when cancelled
  virtual ~FolderChooser() = default;
  virtual void choose(const FolderRequest& request, Done done) = 0;
  // Readies what the first choice needs, while the application is idle.
  virtual void prepare() {}
};

// The Qt Quick Dialogs folder dialog: the desktop's own where the platform
// offers one, Qt's otherwise. Qt's has no way to make a folder of its own:
// where new folders can be made it gets "New Folder…" from here.
class DesktopFolderChooser : public FolderChooser {
 public:
  enum class Kind {
    Desktop,  // the desktop's own dialog where it has one
    QtOwn,    // always Qt's, whatever the desktop offers
  };
  DesktopFolderChooser(QQmlEngine& engine, std::function<QWindow*()> parent, Kind kind = Kind::Desktop)
      : engine_(engine), parent_(std::move(parent)), kind_(kind) {}
  void choose(const FolderRequest& request, Done done) override;
  void prepare() override;

 private:
  QQmlComponent* component();
  void offerNewFolder(QObject* qtDialog);

  QQmlEngine& engine_;
  QPointer<QQmlComponent> component_;
  QPointer<QQmlComponent> newFolder_;
  std::function<QWindow*()> parent_;
  Kind kind_;
};

}  // namespace tdx::app
