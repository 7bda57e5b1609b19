/*
 * Turns a snapshot's devices into sorted rows with their words and tone. show() sorts again only
 * when the device list or the locale changed, then pairs each device with textOf() and toneOf()
 * and lets follow() remake the rows that differ; the views read those rows through Row::value().
 * The sorted copy, the list it came from and the written dates outlive a call, so a new locale has
 * to drop them before they are used.
 */
#include "app/model/computer_list.h"

#include <algorithm>

#include <QCollator>

#include "app/support/format.h"
#include "app/support/utf8.h"

namespace tdx::app {

namespace {

// An absent text reads as an empty one.
QVariant optionalText(const std::optional<std::string>& s) { return q(s.value_or("")); }

// Opening a collator loads the locale's collation data: it is made once per
// thread and locale, not for every snapshot.
const QCollator& nameCollator() {
  thread_local std::optional<QCollator> collator;
  const QLocale locale;
  if (!collator || collator->locale() != locale) {
    // A replaced collator loses its settings, so case folding is set again. "attic" and "Attic"
    // then compare equal and keep their snapshot order.
    collator.emplace(locale);
    collator->setCaseSensitivity(Qt::CaseInsensitive);
  }
  return *collator;
}

}  // namespace

ComputerList::ComputerList(QObject* parent) : ListModel(QMetaEnum::fromType<Role>(), rows_, parent) {}

QVariant ComputerList::Row::value(int role) const {
  switch (Role(role)) {
    case deviceId: return q(device.id);
    case name: return q(device.name);
    case state: return int(device.state);
    case text: return q(words);
    // Written in full because Row's member tone hides the enumerator.
    case Role::tone: return int(tone);
    case platform: return optionalText(device.platform);
    case isThis: return device.isThis();
    case via: return optionalText(device.via);
    case linkPath: return optionalText(device.path);
    case detail: return optionalText(device.detail);
    // An unknown time reads as 0, which textOf() also takes as unknown.
    case lastSeen: return qint64(device.lastSeen.value_or(0));
  }
  return {};
}

Tone ComputerList::toneOf(const Device& d, bool serviceConnected) {
  switch (d.state) {
    case DeviceState::This: return serviceConnected ? Tone::Good : Tone::Waiting;
    case DeviceState::Lan:
    case DeviceState::Direct:
    case DeviceState::Relay: return Tone::Good;
    case DeviceState::Connecting: return Tone::Busy;
    case DeviceState::Waiting: return Tone::Waiting;
    case DeviceState::Offline:
    case DeviceState::Other: return Tone::Off;
  }
  return Tone::Off;
}

std::string ComputerList::textOf(const Device& d, bool serviceConnected, int64_t nowMs) {
  if (d.state == DeviceState::This) return serviceConnected ? "Online" : "Not connected to the service";
  if (d.state != DeviceState::Offline || !d.lastSeen || *d.lastSeen <= 0) return d.text;
  const int64_t ms = *d.lastSeen;
  if (!Format::agoIsDate(ms, nowMs)) return "Offline · last seen " + Format::ago(ms, nowMs);
  // Emptied before the insertion, since clearing afterwards would invalidate the iterator returned
  // from below. The map holds at most 4097 entries. Only words that are dates are kept, as the key
  // leaves out nowMs.
  if (seenDates_.size() > 4096) seenDates_.clear();
  auto [at, made] = seenDates_.try_emplace(ms);
  if (made) at->second = "Offline · last seen " + Format::ago(ms, nowMs);
  return at->second;
}

std::vector<Device> ComputerList::sorted(const std::vector<Device>& devices) {
  const QCollator& collator = nameCollator();
  std::vector<QString> names;
  names.reserve(devices.size());
  for (const Device& d : devices) names.push_back(QString::fromStdString(d.name));
  // Positions are sorted instead of devices, so each name is converted once. With "desk", "Attic"
  // and this computer, "Work", the order 0, 1, 2 becomes 2, 1, 0.
  std::vector<size_t> order(devices.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (devices[a].isThis() != devices[b].isThis()) return devices[a].isThis();
    return collator.compare(names[a], names[b]) < 0;
  });
  std::vector<Device> out;
  out.reserve(devices.size());
  for (size_t i : order) out.push_back(devices[i]);
  return out;
}

void ComputerList::show(const std::vector<Device>& devices, bool serviceConnected, int64_t nowMs) {
  if (const QLocale locale; locale != locale_) {
    seenDates_.clear();
    sortedFrom_.reset();
    locale_ = locale;
  }
  // Whole devices are compared, not just names: the rows are made from the copies in sorted_, so a
  // changed state needs new copies too.
  if (!sortedFrom_ || *sortedFrom_ != devices) {
    sorted_ = sorted(devices);
    sortedFrom_ = devices;
  }
  // The words say how long ago an offline computer was seen: they are made
  // anew each time, and the row with them only when they changed. A row
  // made in another locale has other words, so it is made again too.
  std::vector<Source> sources;
  sources.reserve(sorted_.size());
  // The sources point into sorted_, which must stay untouched until follow() returns.
  for (const Device& d : sorted_)
    sources.push_back({&d, textOf(d, serviceConnected, nowMs), toneOf(d, serviceConnected)});
  // Words and tone are compared besides the device because serviceConnected and nowMs can change
  // them while the device stays equal.
  follow(
      rows_, sources,
      [](const Row& r, const Source& s) { return r.tone == s.tone && r.words == s.words && r.device == *s.device; },
      [](const Source& s) { return Row{.key = s.device->id, .device = *s.device, .words = s.words, .tone = s.tone}; });
}

}  // namespace tdx::app
