// Letter case of file names: whether a folder's file system treats names
// that differ only in case as one name, and finding the name as it is on
// disk when it differs from the wanted one in case only. Stateless; any
// thread may call these.
#pragma once
#include <string>
#include <string_view>

#include "core/kit/error.h"

namespace tdx {

// Every character mapped to lower case (Unicode simple case mapping); bytes
// that are not valid UTF-8 become U+FFFD.
std::string lowerText(std::string_view s);
// Whether a and b are equal under Unicode simple case folding.
bool foldEqual(std::string_view a, std::string_view b);

// The case probe: true when the file system of the folder at path ignores
// case. Decided by the folder's own entries, else by the folder's name in its
// parent; true when nothing decides it.
bool caseInsensitive(const std::string& path);

// The name in directory dir that equals name, else the first that equals it
// ignoring case, else empty. A missing directory, or a component of dir that
// is not a directory, gives empty and no error.
Result<std::string> realName(const std::string& dir, const std::string& name);
// The same in an open directory (the descriptor stays open and unmoved).
Result<std::string> realNameAt(int dirFd, const std::string& name);

// The case check of a relative path below root: the relative path on disk up
// to and including the first component whose name differs from the wanted one
// in case only ("photos" for the wanted "Photos/2024/a.jpg"), or empty when
// there is no such component. Never follows a symbolic link below root.
Result<std::string> caseClash(const std::string& root, std::string_view rel);

}  // namespace tdx
