// Files kept on request: the listing row's text, and whether two entries
// are the same version. The index keeps the away and pinned sets in step
// (folder_index.cpp); what users and peers ask of them is in
// folder_files.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/folder/casefold.h"
#include "core/folder/file_item.h"
#include "core/folder/folder.h"
#include "core/kit/fsx.h"
#include "core/kit/json.h"

namespace tdx {

bool sameVersion(const Entry& a, const Entry& b, Dur sameTime) {
  return a.liveFile() && b.liveFile() && a.size == b.size && closeTimes(a.mtime, b.mtime, sameTime);
}

void FileItem::appendJson(std::string& out) const {
  out += "{\"name\":";
  appendJsonString(out, name);
  out += ",\"rel\":";
  appendJsonString(out, rel);
  if (dir) out += ",\"dir\":true";
  if (size != 0) {
    out += ",\"size\":";
    appendJsonInt(out, size);
  }
  if (mtime != 0) {
    out += ",\"mtime\":";
    appendJsonInt(out, mtime);
  }
  out += here ? ",\"here\":true" : ",\"here\":false";
  if (pinned) out += ",\"pinned\":true";
  if (files != 0) {
    out += ",\"files\":";
    appendJsonInt(out, files);
  }
  if (away != 0) {
    out += ",\"away\":";
    appendJsonInt(out, away);
  }
  out += '}';
}

std::string encodeFileItems(const std::vector<FileItem>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    items[i].appendJson(out);
  }
  out += ']';
  return out;
}

}  // namespace tdx
