// Texts as reports may carry them: paths and command lines are bytes, but XML wants UTF-8 without
// control characters and JSON wants UTF-8.
#pragma once

#include <cstddef>
#include <string>

namespace quarrix::report {

// Length of the UTF-8 sequence that starts at s[i], or 0 when none does.
std::size_t utf8Length(const std::string& s, std::size_t i);
// True when every byte of s belongs to a well-formed UTF-8 sequence.
bool isUtf8(const std::string& s);
// The bytes as lower-case hex digits, two a byte.
std::string hexBytes(const std::string& s);

// The text with every byte that is not UTF-8, and every character XML 1.0 does not allow, replaced
// by U+FFFD.
std::string xmlText(const std::string& s);

}  // namespace quarrix::report
