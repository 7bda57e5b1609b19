// A folder label made safe to name a folder: the nine characters " * / : < >
// ? \ | become "_", control and format characters go, dots and white space
// at both ends go, nothing left becomes "Shared folder", and the result is
// cut to 120 bytes without splitting a character. The same rule the core
// applies when it makes a label for a new folder; used wherever a label that
// another device sent becomes part of a path here. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace tdx::app {

std::string cleanFolderLabel(std::string_view label);

}  // namespace tdx::app
