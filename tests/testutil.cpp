/*
 * Gives tests scratch directories, whole-file reads and writes, and paths to golden files in the
 * source tree.
 */
#include "tests/testutil.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tdx::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tdxtest-XXXXXX").string();
  // mkdtemp fills in the six X characters in place, so the template is a writable string.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string goldenPath(const std::string& name) { return std::string(TDX_SOURCE_DIR) + "/tests/golden/" + name; }

}  // namespace tdx::test
