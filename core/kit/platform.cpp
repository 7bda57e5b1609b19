#include "core/kit/platform.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tdx {

std::atomic<bool> PhoneNotices{false};

std::string platformFromChassis(const std::string& chassisType) {
  int t = std::atoi(chassisType.c_str());
  // Portable, laptop, notebook, hand held, sub notebook, tablet, convertible, detachable.
  switch (t) {
    case 8: case 9: case 10: case 11: case 14: case 30: case 31: case 32:
      return "linux-laptop";
    default:
      return "linux-desktop";
  }
}

std::string platformName() {
  if (const char* env = std::getenv("TDX_PLATFORM"); env && *env) return env;
  std::ifstream in("/sys/class/dmi/id/chassis_type");
  std::stringstream ss;
  ss << in.rdbuf();
  return platformFromChassis(ss.str());
}

}  // namespace tdx
