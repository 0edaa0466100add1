// A fresh folder per test, removed afterwards; tests running in parallel never share one.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace tavolet::settings::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavolet-settings-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path database() const { return path_ / "launcher.sqlite3"; }

 private:
  std::filesystem::path path_;
};

}  // namespace tavolet::settings::testing
