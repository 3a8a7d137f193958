#pragma once

#include <filesystem>
#include <string_view>

// A directory of the test's own under the system's temporary folder, removed with all it
// holds when this goes.
class temp_dir {
public:
  // Throws std::system_error when none can be made.
  temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  ~temp_dir();

  const std::filesystem::path& path() const { return path_; }

  // Writes `content` to the file `name` in the directory, replacing it; returns its path.
  std::filesystem::path write(std::string_view name, std::string_view content) const;

private:
  std::filesystem::path path_;
};
