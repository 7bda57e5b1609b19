/*
 * Turns a reply's JSON, its keys already in camel case, into typed records. Objects are read
 * through Fields, whose accessors check presence and type and throw a DecodeError at the first
 * fault; Core::decodeReply catches it, so one bad field refuses the whole reply. Nested records
 * and lists are decoded the same way from the top down. SnapshotReader also decodes single folders
 * and devices and reuses the results while their text is the same, so those decodes must depend on
 * nothing but the JSON they are given.
 */
#include "app/client/records.h"

#include <limits>
#include <utility>

namespace tdx::app {

namespace {

// Reads the fields of one JSON object (keys already in camel case) and
// names the failing field in the error.
class Fields {
 public:
  // Keeps a reference to j and the bare pointer what, so both must outlive the reader. The decodes
  // here use it as a local or a temporary and pass literals.
  Fields(const JsonValue& j, const char* what) : j_(j), what_(what) {
    if (!j.is_object()) throw DecodeError(std::string(what) + " is not an object");
  }

  std::string text(const char* key) const { return textOf(key, present(key)); }
  std::optional<std::string> optText(const char* key) const {
    const JsonValue* v = find(key);
    return v ? std::optional(textOf(key, *v)) : std::nullopt;
  }
  int64_t integer(const char* key) const { return integerOf(key, present(key)); }
  std::optional<int64_t> optInteger(const char* key) const {
    const JsonValue* v = find(key);
    return v ? std::optional(integerOf(key, *v)) : std::nullopt;
  }
  bool flag(const char* key) const { return flagOf(key, present(key)); }
  std::optional<bool> optFlag(const char* key) const {
    const JsonValue* v = find(key);
    return v ? std::optional(flagOf(key, *v)) : std::nullopt;
  }

  template <class R>
  R record(const char* key) const {
    return R::decode(present(key));
  }
  template <class R>
  std::optional<R> optRecord(const char* key) const {
    const JsonValue* v = find(key);
    if (!v) return std::nullopt;
    return R::decode(*v);
  }
  template <class R>
  std::optional<std::vector<R>> optList(const char* key) const {
    // An absent list gives nullopt and [] an empty vector; the records compare these as different.
    const JsonValue* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_array()) fail(key, "is not a list");
    std::vector<R> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
      // A string has no decode of its own, so a bad one is reported under the list's key.
      if constexpr (std::is_same_v<R, std::string>)
        out.push_back(textOf(key, e));
      else
        out.push_back(R::decode(e));
    }
    return out;
  }

 private:
  // Absent: the key is missing or null.
  const JsonValue* find(const char* key) const {
    auto it = j_.find(key);
    return it == j_.end() || it->is_null() ? nullptr : &*it;
  }
  const JsonValue& present(const char* key) const {
    const JsonValue* v = find(key);
    if (!v) fail(key, "is missing");
    return *v;
  }
  std::string textOf(const char* key, const JsonValue& v) const {
    if (!v.is_string()) fail(key, "is not text");
    return v.get<std::string>();
  }
  int64_t integerOf(const char* key, const JsonValue& v) const {
    // The parser stores whole numbers without a minus sign as unsigned, so 5 is read here and -5
    // below. The limit is tested before the cast: 9223372036854775808 is one more than int64_t
    // holds. 1.0 is stored as a floating-point number and fails as not whole.
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) fail(key, "is too large");
      return int64_t(v.get<uint64_t>());
    }
    if (!v.is_number_integer()) fail(key, "is not a whole number");
    return v.get<int64_t>();
  }
  bool flagOf(const char* key, const JsonValue& v) const {
    if (!v.is_boolean()) fail(key, "is not true or false");
    return v.get<bool>();
  }
  // A folder without its id gives "The core's reply could not be read: folder.id is missing."
  [[noreturn]] void fail(const char* key, const char* why) const {
    throw DecodeError("The core's reply could not be read: " + std::string(what_) + "." + key + " " + why + ".");
  }

  const JsonValue& j_;
  const char* what_;
};

template <class T>
const std::vector<T>& orEmpty(const std::optional<std::vector<T>>& list) {
  // One empty list for each type, alive until the program ends, so a reference can be returned.
  // Otherwise the reference points into the snapshot and lasts no longer than its list.
  static const std::vector<T> empty;
  return list ? *list : empty;
}

}  // namespace

Folder Folder::decode(const JsonValue& j) {
  Fields f(j, "folder");
  // Values meet the struct's members by position, so a new order in records.h needs the same order
  // here; two swapped texts would still compile. The list is evaluated from left to right, which
  // decides the fault that is named first.
  return {f.text("id"),          f.text("label"),         f.text("path"),
          f.text("status"),      f.integer("files"),      f.integer("bytes"),
          f.optList<std::string>("onDevices"), f.optFlag("missing")};
}

OfferedFolder OfferedFolder::decode(const JsonValue& j) {
  Fields f(j, "available");
  return {f.text("id"),        f.text("label"),     f.optText("rel"),
          f.text("from"),      f.text("fromId"),    f.flag("reachable"),
          f.text("suggestedPath")};
}

// The match is exact, letter case included: "lan" gives Lan, but "LAN" gives Other. An unknown
// word does not fail the reply.
DeviceState deviceStateFromText(std::string_view text) {
  static constexpr std::pair<std::string_view, DeviceState> names[] = {
      {"this", DeviceState::This},   {"lan", DeviceState::Lan},
      {"direct", DeviceState::Direct}, {"relay", DeviceState::Relay},
      {"connecting", DeviceState::Connecting}, {"waiting", DeviceState::Waiting},
      {"offline", DeviceState::Offline},
  };
  for (const auto& [name, state] : names)
    if (text == name) return state;
  return DeviceState::Other;
}

Device Device::decode(const JsonValue& j) {
  Fields f(j, "device");
  return {f.text("id"),       f.text("name"),         deviceStateFromText(f.text("state")),
          f.text("text"),     f.optText("via"),       f.optText("path"),
          f.optInteger("lastSeen"), f.optText("detail"), f.optText("platform")};
}

RecoveredFile RecoveredFile::decode(const JsonValue& j) {
  Fields f(j, "recovered");
  return {f.text("path"),     f.text("folder"),    f.text("folderId"),  f.text("rel"),
          f.text("name"),     f.integer("when"),   f.integer("size"),   f.integer("expires")};
}

Snapshot::Account Snapshot::Account::decode(const JsonValue& j) {
  Fields f(j, "account");
  return {f.text("id"), f.text("provider"), f.optText("display"), f.optFlag("umbrek")};
}

Snapshot::Provider Snapshot::Provider::decode(const JsonValue& j) {
  Fields f(j, "provider");
  return {f.text("id"), f.text("name")};
}

Snapshot::ServiceState Snapshot::ServiceState::decode(const JsonValue& j) {
  Fields f(j, "service");
  return {f.flag("connected"), f.optText("error")};
}

Snapshot::Network Snapshot::Network::decode(const JsonValue& j) {
  Fields f(j, "network");
  return {f.optText("nat"), f.optText("portMap"), f.optFlag("nat64"), f.optInteger("udpPort"),
          f.optInteger("tcpPort")};
}

Snapshot::UpdateFile Snapshot::UpdateFile::decode(const JsonValue& j) {
  Fields f(j, "update file");
  return {f.optText("os"), f.optText("arch"), f.optText("kind"), f.optText("file"), f.optText("sha256"),
          f.optInteger("size")};
}

// Only the version is required, but a wrong type in any file fails the whole snapshot that carries
// the offer.
Snapshot::UpdateOffer Snapshot::UpdateOffer::decode(const JsonValue& j) {
  Fields f(j, "update");
  return {f.text("version"), f.optText("notes"), f.optList<UpdateFile>("files")};
}

// SnapshotReader first calls this on a text whose folders and devices lists were emptied, then
// fills them in. A check on their contents placed here would therefore see empty lists.
Snapshot Snapshot::decode(const JsonValue& j) {
  Fields f(j, "snapshot");
  Snapshot s;
  s.signedIn = f.flag("signedIn");
  s.removed = f.flag("removed");
  s.account = f.optRecord<Account>("account");
  s.deviceId = f.text("deviceId");
  s.deviceName = f.text("deviceName");
  s.providers = f.optList<Provider>("providers");
  s.signingIn = f.optText("signingIn");
  s.signInError = f.optText("signInError");
  s.service = f.record<ServiceState>("service");
  s.folders = f.optList<Folder>("folders");
  s.offered = f.optList<OfferedFolder>("available");
  s.devices = f.optList<Device>("devices");
  s.recovered = f.integer("recovered");
  // The network object must be there although each of its fields may be absent: {} decodes, null
  // fails.
  s.network = f.record<Network>("network");
  s.updates = f.optText("updates");
  s.update = f.optRecord<UpdateOffer>("update");
  return s;
}

const std::vector<Folder>& Snapshot::folderList() const { return orEmpty(folders); }
const std::vector<OfferedFolder>& Snapshot::offeredList() const { return orEmpty(offered); }
const std::vector<Device>& Snapshot::deviceList() const { return orEmpty(devices); }
const std::vector<Snapshot::Provider>& Snapshot::providerList() const { return orEmpty(providers); }

// The result is the array itself, so Fields has no object to read. [] gives no files, and one bad
// element fails them all.
RecoveredList RecoveredList::decode(const JsonValue& j) {
  if (!j.is_array()) throw DecodeError("The core's reply could not be read: the recovered files are not a list.");
  RecoveredList out;
  for (const auto& e : j) out.files.push_back(RecoveredFile::decode(e));
  return out;
}

FolderCheck FolderCheck::decode(const JsonValue& j) {
  Fields f(j, "check");
  return {f.text("problem"), f.text("note")};
}

// The temporary Fields lives to the end of the expression, and text returns a string of its own.
SignInStart SignInStart::decode(const JsonValue& j) { return {Fields(j, "sign-in").text("url")}; }

// {} decodes, and on() is then false; a null result is refused by decodeReply before it gets here.
EmailsChoice EmailsChoice::decode(const JsonValue& j) {
  Fields f(j, "emails");
  return {f.optText("address"), f.optText("level")};
}

RestoreResult RestoreResult::decode(const JsonValue& j) { return {Fields(j, "restore").text("path")}; }

// Both texts must be present but may be empty, so having nothing to show takes an empty title, not
// a missing one.
CrashNotice CrashNotice::decode(const JsonValue& j) {
  Fields f(j, "crash notice");
  return {f.text("title"), f.text("body")};
}

DownloadedUpdate DownloadedUpdate::decode(const JsonValue& j) { return {Fields(j, "download").text("path")}; }

AppleNonce AppleNonce::decode(const JsonValue& j) { return {Fields(j, "nonce").text("nonce")}; }

}  // namespace tdx::app
