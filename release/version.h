// The order of the versions a release is installed as: with a release key,
// no dotted version goes in over a higher one.
#pragma once

#include <string>

namespace release {

// Dotted version numbers ("2", "2.0.10"): digits between single dots.
bool IsDottedVersion(const std::string& text);
// Below 0, 0 or above 0 as a is below, equal to or above b, part by part
// as numbers (2.0.10 above 2.0.9; a missing part counts 0: 2.0 is 2.0.0).
// Both must be dotted.
int CompareDottedVersions(const std::string& a, const std::string& b);

}  // namespace release
