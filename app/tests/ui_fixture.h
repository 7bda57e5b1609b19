// What the UI tests share: a shell over whatever core the test links, with
// a scripted folder chooser, a file manager that only records, and folder
// icons that count what is asked of them; and a writer of screenshots
// into build/app-shots.
#pragma once

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>

#include "app/model/app_model.h"
#include "app/shell/shell.h"
#include "app/support/file_manager.h"
#include "app/support/folder_chooser.h"
#include "app/support/folder_icons.h"
#include "app/support/theme.h"
#include "app/support/ui_driver.h"
#include "app/tests/app_test_util.h"

namespace tdx::app::test {

// The contrast of two colours as the web's accessibility guidelines measure
// it, from 1 (none) to 21 (black on white).
inline double contrast(const QColor& a, const QColor& b) {
  auto lum = [](const QColor& c) {
    auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
  };
  const double la = lum(a), lb = lum(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What an item shows, or "(none)" where there is no such item.
inline QString textOf(QQuickItem* item) { return item ? item->property("text").toString() : QString("(none)"); }

// Answers each request with the next scripted folder (nothing: cancelled).
class ScriptedChooser : public FolderChooser {
 public:
  void choose(const FolderRequest& request, Done done) override {
    requests.push_back(request);
    std::optional<std::string> answer;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    done(answer);
  }
  std::deque<std::optional<std::string>> answers;
  std::vector<FolderRequest> requests;
};

class RecordingFileManager : public FileManager {
 public:
  void open(const std::string& path) override { opened.push_back(path); }
  void reveal(const std::string& path) override { revealed.push_back(path); }
  std::vector<std::string> opened, revealed;
};

class CountingIcons : public FolderIconSource {
 public:
  QImage generic(int size) override {
    ++generics;
    return solid(size, Qt::gray);
  }
  QImage folder(const std::string& path, int size) override {
    folders.push_back(path);
    return solid(size, Qt::blue);
  }
  static QImage solid(int size, QColor c) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(c);
    return img;
  }
  int generics = 0;
  std::vector<std::string> folders;
};

struct UiApp {
  ScriptedChooser* chooser;
  RecordingFileManager* files;
  std::unique_ptr<AppModel> model;
  std::unique_ptr<Shell> shell;

  // real icons: the theme's, as a user sees them (screenshots).
  explicit UiApp(bool realIcons = false, Clock* clock = &Clock::real()) {
    auto c = std::make_unique<ScriptedChooser>();
    auto f = std::make_unique<RecordingFileManager>();
    chooser = c.get();
    files = f.get();
    model = std::make_unique<AppModel>(AppModel::Settings{}, clock);
    Shell::Options options{.useTray = false, .askKeep = [] { return true; }, .instanceName = {}};
    options.chooser = std::move(c);
    options.files = std::move(f);
    if (!realIcons) options.icons = std::make_unique<CountingIcons>();
    shell = std::make_unique<Shell>(*model, std::move(options));
    shell->launch();
    eventually([&] { return model->session().startError() || model->session().pumpRunning(); });
  }
  ~UiApp() {
    shell.reset();
    model.reset();
  }
  QQuickWindow* window() const { return shell->mainWindow(); }
};

// Writes the main window as build/app-shots/NAME-light.png and -dark.png.
inline void writeShots(QQuickWindow* window, const QString& name) {
  QString dir = QString(TDX_BINARY_DIR) + "/app-shots";
  QDir().mkpath(dir);
  bool wasDark = Theme::shared().dark();
  for (bool dark : {false, true}) {
    Theme::shared().setDark(dark);
    ui::writeShot(window, dir + "/" + name + (dark ? "-dark" : "-light") + ".png");
  }
  Theme::shared().setDark(wasDark);
}

}  // namespace tdx::app::test
