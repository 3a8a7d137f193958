#ifdef _WIN32

#include "windows/system_dlls.hpp"

#include <windows.h>

#include <string>

namespace {

// The delay-loaded ones, as CMakeLists.txt names them for the linker.
constexpr const wchar_t* delay_loaded[] = {BRIDGE_DELAY_LOADED_DLLS};

using set_default_dll_directories_fn = BOOL(WINAPI*)(DWORD);

}  // namespace

void load_dlls_from_system_folder()
{
  // Looked up, not imported: Windows 7 has it only with update KB2533623.
  auto set_default = reinterpret_cast<set_default_dll_directories_fn>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  if (set_default && set_default(LOAD_LIBRARY_SEARCH_SYSTEM32))
    return;

  // Without it the .exe's folder stays first in the search; a DLL already loaded is
  // found by its name before any folder is searched, so each is loaded now, by its full
  // path in the system folder. The current folder leaves the search too.
  SetDllDirectoryW(L"");
  wchar_t folder[MAX_PATH];
  UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH)
    return;
  for (const wchar_t* name : delay_loaded)
    LoadLibraryExW((std::wstring(folder, n) + L"\\" + name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

#endif
