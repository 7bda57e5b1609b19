// How a status reads at a glance: its dot's colour, or a spinner while busy.
// The core's status words become one of these where the rows are made; the
// views compare only these.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tdx::app {

namespace Tones {
Q_NAMESPACE
QML_NAMED_ELEMENT(Tone)

enum class Tone { Good, Busy, Waiting, Off, Problem };
Q_ENUM_NS(Tone)

}  // namespace Tones

using Tone = Tones::Tone;

}  // namespace tdx::app
