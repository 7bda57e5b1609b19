// UTF-8 checks and repair for names that arrive as arbitrary bytes.
#pragma once
#include <string>
#include <string_view>

namespace tdx {

bool validUtf8(std::string_view s);
// Each byte that is not part of a valid sequence becomes U+FFFD.
std::string fixUtf8(std::string_view s);
// Decodes one character at s[i], advancing i; invalid bytes give U+FFFD and advance by one.
char32_t nextRune(std::string_view s, size_t& i);
void appendRune(std::string& out, char32_t r);
// White space in the Unicode sense (the White_Space property).
bool isSpaceRune(char32_t r);
// s without white space (Unicode sense) at either end.
std::string trimSpace(std::string_view s);
// The longest prefix of s of at most max bytes that does not end inside a
// character; a byte that is not part of a valid sequence counts as one.
std::string cutUtf8(std::string_view s, size_t max);
// s in double quotes, with backslash escapes for double quotes, backslashes,
// control characters (\n, \t, \xNN, \u0085 ...) and bytes that are not
// valid UTF-8 (\xNN); other characters stay as they are.
std::string quoteText(std::string_view s);

}  // namespace tdx
