// A computer's state as the snapshot names it ("this", "lan", "direct",
// "relay", "connecting", "waiting", "offline"), read into this once where
// the snapshot is decoded; the rows, the status line and the views compare
// only this. A state this version does not know reads as Other and shows the
// core's own words.
#pragma once

#include <string_view>

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tdx::app {

namespace DeviceStates {
Q_NAMESPACE
QML_NAMED_ELEMENT(DeviceState)

enum class DeviceState { This, Lan, Direct, Relay, Connecting, Waiting, Offline, Other };
Q_ENUM_NS(DeviceState)

}  // namespace DeviceStates

using DeviceState = DeviceStates::DeviceState;

DeviceState deviceStateFromText(std::string_view text);
// Reached over a link: on this network, directly or through the relay.
inline bool isLinked(DeviceState s) {
  return s == DeviceState::Lan || s == DeviceState::Direct || s == DeviceState::Relay;
}

}  // namespace tdx::app
