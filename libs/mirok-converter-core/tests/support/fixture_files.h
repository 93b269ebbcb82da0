// The files below a suite's fixtures folder (MIROK_TEST_FIXTURES, which every test
// suite's build defines): small real-looking inputs and the whole documents that tests
// expect byte for byte.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace mirok::core::testing_support {

inline std::filesystem::path fixture_path(const std::filesystem::path& name) {
  return std::filesystem::path(MIROK_TEST_FIXTURES) / name;
}

// The fixture `name`, whole. One that cannot be read throws, so that a test stops at its
// set-up instead of comparing with an empty text.
inline std::string fixture_text(const std::filesystem::path& name) {
  const std::filesystem::path path = fixture_path(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the fixture " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace mirok::core::testing_support
