// The computers of the account as the computers page lists them: this one
// first, the rest by name; each with its platform, its state in words with a
// tone ("Offline · last seen 2 hours ago") and how it is reached. Main
// thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <QLocale>
#include <QString>

#include "app/client/records.h"
#include "app/model/list_model.h"
#include "app/support/tone.h"

namespace tdx::app {

class ComputerList : public tdx::app::ListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Computers come from the state model.")

 public:
  enum Role { deviceId = Qt::UserRole, name, state, text, tone, platform, isThis, via, linkPath, detail, lastSeen };
  Q_ENUM(Role)

  explicit ComputerList(QObject* parent = nullptr);

  // Follows the snapshot's computers; `nowMs` dates the "last seen" words.
  void show(const std::vector<Device>& devices, bool serviceConnected, int64_t nowMs);

  static Tone toneOf(const Device& d, bool serviceConnected);
  std::string textOf(const Device& d, bool serviceConnected, int64_t nowMs);
  // This computer first, then the others by name as the user's locale sorts.
  static std::vector<Device> sorted(const std::vector<Device>& devices);

 private:
  struct Row {
    std::string key;
    Device device;
    std::string words;
    Tone tone = Tone::Off;
    QVariant value(int role) const;
  };
  struct Source {
    const Device* device;
    std::string words;
    Tone tone;
    const std::string& key() const { return device->id; }
  };

  std::vector<Row> rows_;
  // The computers in their order, and the list they were sorted from.
  std::vector<Device> sorted_;
  std::optional<std::vector<Device>> sortedFrom_;
  // Dates of computers last seen long ago, as written in the rows' locale:
  // writing one takes the locale's date formatter, for every offline
  // computer of every snapshot.
  std::unordered_map<int64_t, std::string> seenDates_;
  QLocale locale_;
};

}  // namespace tdx::app
