// The records the core's replies decode into. Plain values: they own their
// texts and lists, copy freely between threads and compare field by field,
// so the state model can tell a changed snapshot from an unchanged one.
// Decoding is strict: a required key missing or null, a value of the wrong
// type or a number with a fraction fails the whole reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/client/core.h"
#include "app/client/device_state.h"

namespace tdx::app {

struct Folder {
  std::string id, label, path, status;
  int64_t files = 0;
  int64_t bytes = 0;
  std::optional<std::vector<std::string>> onDevices;
  std::optional<bool> missing;
  bool operator==(const Folder&) const = default;
  static Folder decode(const JsonValue& j);
};

struct OfferedFolder {
  std::string id, label;
  std::optional<std::string> rel;
  std::string from, fromId;
  bool reachable = false;
  std::string suggestedPath;
  bool operator==(const OfferedFolder&) const = default;
  static OfferedFolder decode(const JsonValue& j);
};

struct Device {
  std::string id, name;
  DeviceState state = DeviceState::Other;
  std::string text;
  std::optional<std::string> via, path;
  std::optional<int64_t> lastSeen;
  std::optional<std::string> detail, platform;
  bool isThis() const { return state == DeviceState::This; }
  bool operator==(const Device&) const = default;
  static Device decode(const JsonValue& j);
};

struct RecoveredFile {
  std::string path, folder, folderId, rel, name;
  int64_t when = 0, size = 0, expires = 0;
  bool operator==(const RecoveredFile&) const = default;
  static RecoveredFile decode(const JsonValue& j);
};

struct Snapshot {
  struct Account {
    std::string id, provider;
    std::optional<std::string> display;
    std::optional<bool> umbrek;
    bool operator==(const Account&) const = default;
    static Account decode(const JsonValue& j);
  };
  struct Provider {
    std::string id, name;
    bool operator==(const Provider&) const = default;
    static Provider decode(const JsonValue& j);
  };
  struct ServiceState {
    bool connected = false;
    std::optional<std::string> error;
    bool operator==(const ServiceState&) const = default;
    static ServiceState decode(const JsonValue& j);
  };
  struct Network {
    std::optional<std::string> nat, portMap;
    std::optional<bool> nat64;
    std::optional<int64_t> udpPort, tcpPort;
    bool operator==(const Network&) const = default;
    static Network decode(const JsonValue& j);
  };
  // One download of an offered release, as the signed list names it.
  struct UpdateFile {
    std::optional<std::string> os, arch, kind, file, sha256;
    std::optional<int64_t> size;
    bool operator==(const UpdateFile&) const = default;
    static UpdateFile decode(const JsonValue& j);
  };
  struct UpdateOffer {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::vector<UpdateFile>> files;
    bool operator==(const UpdateOffer&) const = default;
    static UpdateOffer decode(const JsonValue& j);
  };

  bool signedIn = false;
  bool removed = false;
  std::optional<Account> account;
  std::string deviceId, deviceName;
  std::optional<std::vector<Provider>> providers;
  std::optional<std::string> signingIn, signInError;
  ServiceState service;
  std::optional<std::vector<Folder>> folders;
  std::optional<std::vector<OfferedFolder>> offered;  // "available" on the wire
  std::optional<std::vector<Device>> devices;
  int64_t recovered = 0;
  Network network;
  std::optional<std::string> updates;
  std::optional<UpdateOffer> update;

  const std::vector<Folder>& folderList() const;
  const std::vector<OfferedFolder>& offeredList() const;
  const std::vector<Device>& deviceList() const;
  const std::vector<Provider>& providerList() const;
  std::string updateMode() const { return updates.value_or("tell"); }

  bool operator==(const Snapshot&) const = default;
  static Snapshot decode(const JsonValue& j);
};

// The "recovered" result: a JSON array of files.
struct RecoveredList {
  std::vector<RecoveredFile> files;
  static RecoveredList decode(const JsonValue& j);
};

struct FolderCheck {
  std::string problem, note;
  static FolderCheck decode(const JsonValue& j);
};

struct SignInStart {
  std::string url;
  static SignInStart decode(const JsonValue& j);
};

struct EmailsChoice {
  std::optional<std::string> address, level;
  bool on() const { return level && !level->empty(); }
  static EmailsChoice decode(const JsonValue& j);
};

struct RestoreResult {
  std::string path;
  static RestoreResult decode(const JsonValue& j);
};

// "crash_new" and "crash_live": an empty title means nothing to show.
struct CrashNotice {
  std::string title, body;
  static CrashNotice decode(const JsonValue& j);
};

// "download_update": where the verified file now lies.
struct DownloadedUpdate {
  std::string path;
  static DownloadedUpdate decode(const JsonValue& j);
};

struct AppleNonce {
  std::string nonce;
  static AppleNonce decode(const JsonValue& j);
};

}  // namespace tdx::app
