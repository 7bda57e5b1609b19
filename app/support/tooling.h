// The switches of the screenshot and recording tools, fixed from the command
// line and environment on first use. Main thread only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tdx::app {

struct Switches {
  std::optional<std::string> snapshotDir;  // "--snapshot DIR"
  std::optional<std::string> recordFile;   // "--record FILE"
  std::map<std::string, std::string> env;

  bool recording() const { return recordFile.has_value(); }
  bool toolRun() const { return snapshotDir || recordFile; }  // screenshots, a recording or both
  std::optional<std::string> recordingToken() const { return recordingEnv("TDX_REC_TOKEN"); }
  std::optional<std::string> addFolderStart() const { return recordingEnv("TDX_REC_ADD"); }

  static Switches parse(const std::vector<std::string>& args, std::map<std::string, std::string> env);
  // The process's own, parsed once.
  static const Switches& current();

 private:
  std::optional<std::string> recordingEnv(const char* name) const;
};

}  // namespace tdx::app
