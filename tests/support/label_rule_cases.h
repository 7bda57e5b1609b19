// The one rule that makes a folder label safe to name a folder, as cases:
// the core's label cleaning and the application's are both held to them.
// Header only, so that the application's tests use it without the core.
#pragma once

#include <string>
#include <vector>

namespace tdx::test {

struct LabelRuleCase {
  std::string in, out;
};

inline std::vector<LabelRuleCase> labelRuleCases() {
  return {
      {"Photos", "Photos"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"../..", "_"},
      {"..", "Shared folder"},
      {"", "Shared folder"},
      // Controls go: C0, DEL and C1.
      {" .Holiday\t\x01\x7f. ", "Holiday"},
      {"Ph\x7Fo\xC2\x85to\xC2\x9Fs", "Photos"},
      // Format characters go: a right-to-left override would make
      // "evil\u202Etxt.exe" read as another name, a zero-width space would
      // make two names look alike.
      {"evil\xE2\x80\xAEtxt.exe", "eviltxt.exe"},
      {"Pho\xE2\x80\x8Btos", "Photos"},
      {"\xEF\xBB\xBFPhotos\xE2\x81\xA6", "Photos"},
      {"\xC2\xAD" "Photos", "Photos"},
      {"Tag\xF3\xA0\x80\x81", "Tag"},  // U+E0001, outside the basic plane
      {"\xE2\x80\x8B", "Shared folder"},
      // White space of every kind goes at the ends, with the dots, and
      // stays inside.
      {"\xE3\x80\x80Photos\xE3\x80\x80", "Photos"},
      {"My\xE3\x80\x80Photos", "My\xE3\x80\x80Photos"},
      {"\xE3\x80\x80..\xE3\x80\x80", "Shared folder"},
      {"\xC2\xA0 .x. \xE2\x80\x83", "x"},
      {std::string(130, 'x'), std::string(120, 'x')},
      {std::string(119, 'x') + "\xC3\xA9", std::string(119, 'x')},  // never half a character
  };
}

}  // namespace tdx::test
