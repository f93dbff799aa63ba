// A fresh directory under /tmp for one test, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string_view>

namespace kova::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

}  // namespace kova::test
