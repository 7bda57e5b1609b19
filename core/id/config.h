// The device's configuration (config.json) and the small naming and path
// helpers that folder actions and the snapshot share. One Config per open
// core, shared by the facade and the engine; every change and every save
// happens under the engine's main lock.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/kit/error.h"
#include "core/kit/json_fwd.h"

namespace tdx {

struct Folder {
  std::string id;
  std::string label;
  std::string path;
  std::string rel;
  bool onRequest = false;

  Json toJson() const;
  static Folder fromJson(const Json& j);
};

struct Account {
  std::string id;
  std::string provider;
  std::string display;
  bool umbrek = false;

  Json toJson() const;
  static Account fromJson(const Json& j);
};

// One device of the account as the service lists it (peers.json, never config.json).
struct Device {
  std::string id;
  std::string name;
  std::string pub;
  std::string platform;
  int64_t created = 0;
  int64_t lastSeen = 0;
  bool online = false;
  bool sameNetwork = false;

  Json toJson() const;
  static Device fromJson(const Json& j);
};

struct Config {
  std::string deviceId;
  std::string name;
  bool autostart = false;
  std::vector<Folder> folders;
  bool foldersNull = true;  // "folders": null until the list was first filled
  std::optional<Account> account;
  bool removed = false;
  std::string service;
  std::string updates;

  std::string path;  // the file; never written into it. Empty: never saved.

  Json toJson() const;
  // The keys of config.json; path stays empty.
  static Config fromJson(const Json& j);
  // Writes config.json by the state-file rule (indent 2, no final newline).
  // A record without a path is not written (and that is not an error).
  Status save() const;
};

// Reads, repairs and (when repaired) saves dataDir/config.json.
Result<Config> LoadConfig(const std::string& dataDir, const std::string& deviceId);
// The same with the host name (for a config without a name) taken from
// hostName instead of the machine, so the default name can be tested.
Result<Config> LoadConfig(const std::string& dataDir, const std::string& deviceId, std::string (*hostName)());
// The machine's host name; empty when it cannot be read.
std::string machineHostName();

// A folder ID that is safe as one file name: [0-9A-Za-z_-]{1,64}.
bool validFolderId(std::string_view id);
// 16 lower-case hex characters from 8 random bytes.
std::string randomID();
Result<std::string> HomeDir();
std::string homeRel(const std::string& path);
std::string defaultJoinPath(const std::string& label, const std::string& rel);
std::string cleanLabel(std::string_view label);
void MigrateLog(const std::string& dataDir);

}  // namespace tdx
