#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// A program of the same build, by its path relative to the folder of the program that
// runs (the build folder's own layout). A path compiled in whole would name the build
// folder, and a clone in another folder could not take the objects another clone
// compiled from ccache.
inline std::string built_program(std::string_view relative)
{
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / relative).lexically_normal().string();
}
