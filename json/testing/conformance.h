#pragma once
// The texts of the JSON conformance suite in json/testdata/conformance, for the tests.
// Each file's name starts with y_ (must be read), n_ (must be refused) or i_ (either).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace json {

// Calls each(name, text) for every case file; returns how many there were.
template <typename Each>
int for_each_conformance_case(const std::filesystem::path& folder, Each each) {
  int counted = 0;
  for (const std::filesystem::directory_entry& entry :
       std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 2 || name[1] != '_') continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    each(name, content.str());
    ++counted;
  }
  return counted;
}

}  // namespace json
