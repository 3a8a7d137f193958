// Windows helper for the Wine tests: a DLL that stands for foreign code. Whoever loads it
// leaves a file beside it, named after it with ".loaded" added, and that is all it does.
// A configuration that names it (as an engine or a provider module) shows whether a
// program loads code from outside itself.

#include <windows.h>

#include <string>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID)
{
  if (reason != DLL_PROCESS_ATTACH)
    return TRUE;
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH)
    return TRUE;
  std::wstring marker = std::wstring(path, n) + L".loaded";
  HANDLE h = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE)
    CloseHandle(h);
  // Refused, so that the loader goes no further with it either way.
  return FALSE;
}
