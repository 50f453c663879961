#pragma once
// What the unit tests need to know of the system they run on: how to change the process
// environment, which variable holds the configuration home, whether files have POSIX
// permission modes, and how to run the scalar twin of the vector code.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "text.hpp"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace qz::testing {

#ifdef _WIN32
inline constexpr bool posixFileModes = false;
inline constexpr const char* configHomeVariable = "AppData";
inline std::wstring wide(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}
inline void setEnv(const std::string& name, const std::string& value) {
  _wputenv_s(wide(name).c_str(), wide(value).c_str());
}
inline void unsetEnv(const std::string& name) {
  _wputenv_s(wide(name).c_str(), L"");  // an empty value removes the variable
}
inline bool runningAsRoot() {
  return false;
}
inline int processId() {
  return _getpid();
}
#else
inline constexpr bool posixFileModes = true;
inline constexpr const char* configHomeVariable = "XDG_CONFIG_HOME";
inline void setEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}
inline void unsetEnv(const std::string& name) {
  ::unsetenv(name.c_str());
}
inline bool runningAsRoot() {
  return ::geteuid() == 0;
}
inline int processId() {
  return ::getpid();
}
#endif

// Paths from and to UTF-8 text, as the program names them on every system.
inline std::filesystem::path utf8Path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string utf8String(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A fixture whose tests run with the vector loops (parameter true) and with the scalar code
// alone (false), so that both paths run on a machine with the instructions. Instantiate with
// ::testing::Bool() and pathName.
class BothPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { setVectorCode(GetParam()); }
  void TearDown() override { setVectorCode(true); }
};
inline std::string pathName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "vector" : "scalar";
}

}  // namespace qz::testing
