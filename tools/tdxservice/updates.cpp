// The download host's side of the update checks: the files of the updates
// directory (the signed list "manifest.json", its "manifest.json.sig" and
// the release files the list points at) served as they are on disk, so a
// test can publish a new list while the service runs. The list is signed
// elsewhere; the service holds no signing key.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "tools/tdxservice/tdxservice.h"

namespace tdxs {

HttpRes Service::updateFile(const HttpReq& req) {
  // Only names beneath the directory; a link never leads out of it.
  if (!req.path.starts_with("/")) return errorRes(404, "not found");
  std::string rel = req.path.substr(1);
  if (!tdx::safeRel(rel)) return errorRes(404, "not found");
  std::string leaf;
  auto dir = tdx::openParentBeneath(set_.updatesDir, rel, &leaf);
  if (!dir) return errorRes(404, "not found");
  auto fd = std::make_shared<tdx::UniqueFd>(::openat(dir->get(), leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st{};
  if (!*fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return errorRes(404, "not found");
  std::printf("update %s\n", rel.c_str());
  std::fflush(stdout);
  HttpRes r;
  r.contentType = rel.ends_with(".json") ? "application/json" : "application/octet-stream";
  r.file = std::move(fd);
  return r;
}

}  // namespace tdxs
