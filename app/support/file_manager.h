// Showing a folder or a file in the desktop's file manager: through the
// freedesktop file-manager service on the session bus when one answers,
// else by opening the folder with the desktop's default handler. Tests
// replace it. Called on the main thread; the desktop is asked on a thread of
// its own, as reaching the bus and starting a program take long enough to
// hold up the window's drawing.
#pragma once

#include <string>

#include "app/support/handoff.h"

namespace tdx::app {

class FileManager {
 public:
  virtual ~FileManager() = default;
  // Opens the folder at the path (a file's path is opened as a folder too).
  virtual void open(const std::string& path) = 0;
  // Shows the item at the path selected in its folder.
  virtual void reveal(const std::string& path) = 0;
};

class DesktopFileManager : public FileManager {
 public:
  DesktopFileManager();
  // Waits for a request still on its way to the desktop.
  ~DesktopFileManager() override;
  void open(const std::string& path) override;
  void reveal(const std::string& path) override;

 private:
  WorkPool asks_;  // one thread: requests reach the desktop in the order made
};

}  // namespace tdx::app
