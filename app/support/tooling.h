// The switches of the screenshot and recording tools, fixed from the command
// line and environment on first use, and the registry of marked controls
// that the recording script looks up. Main thread only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QQuickItem>

namespace tdx::app {

struct Switches {
  std::optional<std::string> snapshotDir;  // "--snapshot DIR"
  std::optional<std::string> recordFile;   // "--record FILE"
  std::map<std::string, std::string> env;

  bool recording() const { return recordFile.has_value(); }
  std::optional<std::string> recordingToken() const { return recordingEnv("TDX_REC_TOKEN"); }
  std::optional<std::string> addFolderStart() const { return recordingEnv("TDX_REC_ADD"); }

  static Switches parse(const std::vector<std::string>& args, std::map<std::string, std::string> env);
  // The process's own, parsed once.
  static const Switches& current();

 private:
  std::optional<std::string> recordingEnv(const char* name) const;
};

// Marked controls by name. Outside recording mode marking does nothing.
class RecordingTargets : public QObject {
  Q_OBJECT
 public:
  explicit RecordingTargets(bool recording, QObject* parent = nullptr) : QObject(parent), recording_(recording) {}
  static RecordingTargets& shared();

  // Called by a view for a control it marks; a later mark of the same name wins.
  Q_INVOKABLE void mark(QQuickItem* item, const QString& name);
  // The control of that name while it is on screen and wider than one point.
  QQuickItem* view(const QString& name) const;
  size_t size() const { return views_.size(); }

 private:
  bool recording_;
  std::map<QString, QPointer<QQuickItem>> views_;
};

}  // namespace tdx::app
