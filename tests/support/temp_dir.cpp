/*
 * Gives a test a new directory, writes files into it, and removes it with its contents when the
 * object goes.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

temp_dir::temp_dir()
{
  std::string pattern = (std::filesystem::temp_directory_path() / "brisalto-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (!::mkdtemp(pattern.data()))
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

temp_dir::~temp_dir()
{
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path temp_dir::write(std::string_view name, std::string_view content) const
{
  std::filesystem::path file = path_ / name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // Checked after close(), which flushes, so a late write error is caught too.
  if (!out)
    throw std::system_error(errno, std::generic_category(), "write " + file.string());
  return file;
}
