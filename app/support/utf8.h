// The core's texts, UTF-8 in std::string, as Qt's.
#pragma once

#include <string>

#include <QString>

namespace tdx::app {

inline QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace tdx::app
