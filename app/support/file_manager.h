// Showing a folder or a file in the desktop's file manager: through the
// freedesktop file-manager service on the session bus when one answers,
// else by opening the folder with the desktop's default handler. Tests
// replace it. Main thread only.
#pragma once

#include <string>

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
  void open(const std::string& path) override;
  void reveal(const std::string& path) override;
};

}  // namespace tdx::app
