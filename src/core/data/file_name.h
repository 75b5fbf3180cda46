// Derivation of companion file names from data set names. Works on the text
// alone (Windows path syntax, whatever the platform); touches no file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace strell {

// The pieces of text between the occurrences of delimiter (non-empty), left to
// right without overlap; empty pieces are kept, n occurrences give n + 1 pieces.
std::vector<std::string> splitString(const std::string& text, const std::string& delimiter);

// Splits "file:group:key" (three pieces) or "d:file:group:key" (four pieces,
// the first two forming the file, so a drive letter stays with it). Other
// counts return false and leave the outputs untouched.
bool parseH5Name(const std::string& name, std::string& file, std::string& group, std::string& key);

// The name of file with its extension replaced by extension; for an HDF5 data
// set name, a file in the HDF5 file's folder named "<stem>-<key>_0". None when
// either argument is empty.
std::optional<std::string> changeFileExtension(const std::string& file, const std::string& extension);

}  // namespace strell
