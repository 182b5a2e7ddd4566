// The order of the versions a release is installed as: with a release key,
// no version goes in over a higher one, and one that cannot be ordered
// goes in over none.
#pragma once

#include <string>

namespace release {

// Dotted numbers ("2", "2.0.10": digits between single dots), optionally
// with a pre-release part after '-' as Semantic Versioning 2.0.0 writes it
// ("2.0.0-rc.1": identifiers of ASCII letters, digits and '-' between
// single dots, a number without leading zeros).
bool IsOrderableVersion(const std::string& text);
// Below 0, 0 or above 0 as a is below, equal to or above b. The numbers
// part by part (2.0.10 above 2.0.9; a missing part counts 0: 2.0 is 2.0.0),
// then as Semantic Versioning orders pre-releases: 2.0.0-rc1 below 2.0.0,
// numbers below words, more identifiers above fewer. Both must be orderable.
int CompareVersions(const std::string& a, const std::string& b);

}  // namespace release
