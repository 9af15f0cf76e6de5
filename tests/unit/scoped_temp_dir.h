// A fresh folder under the system's temporary folder, removed with its contents afterwards.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace testutil {

class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& prefix = "crashreport_test") {
    std::random_device random;
    // Up to 100 names are tried; create_directory fails on an existing folder, so none is reused,
    // and if every attempt fails path_ stays empty.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() /
                       (prefix + "." + std::to_string(random()) + std::to_string(attempt));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate.generic_string();
    }
  }
  ~ScopedTempDir() {
    std::error_code ignored;
    // Errors are ignored so the destructor never throws; an empty path_ means nothing was made.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // Copies are refused so two objects never remove the same folder.
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testutil
