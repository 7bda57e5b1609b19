// Reading SVG path data (the commands M, L, H, V, C, S and Z, absolute and
// relative, runs of numbers repeating the last command) into a path. It
// never loops and never reads past its input: an unknown command and its
// numbers are skipped a token at a time, numbers after a Z are skipped, and
// a command whose numbers run past the end draws nothing. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <QPainterPath>

namespace tdx::app::SvgPath {

std::vector<std::string> tokens(std::string_view data);
QPainterPath parse(std::string_view data);

}  // namespace tdx::app::SvgPath
