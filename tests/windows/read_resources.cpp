// Windows helper for the Wine tests: prints what Windows reads of a program's resources,
// as Explorer's Properties would show them, one "name=value" line each, then the sizes of
// its first icon ("icon=16,32,..."; the one Explorer shows) and its manifest:
//
//   read_resources.exe Z:\path\to\brisalto-bridge.exe

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* w)
{
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
  if (n > 1)
    WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: read_resources.exe <program>\n");
    return 2;
  }
  _setmode(_fileno(stdout), _O_BINARY);  // lines end in "\n" alone
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
  if (size == 0) {
    std::fprintf(stderr, "GetFileVersionInfoSizeW: error %lu\n", GetLastError());
    return 1;
  }
  std::vector<BYTE> info(size);
  if (!GetFileVersionInfoW(argv[1], 0, size, info.data())) {
    std::fprintf(stderr, "GetFileVersionInfoW: error %lu\n", GetLastError());
    return 1;
  }
  for (const wchar_t* name : {L"ProductName", L"FileDescription", L"FileVersion", L"ProductVersion",
                              L"LegalCopyright", L"OriginalFilename"}) {
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    wchar_t* value = nullptr;
    UINT len = 0;
    if (VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &len) && value)
      std::printf("%s=%s\n", utf8(name).c_str(), utf8(value).c_str());
  }

  HMODULE program = LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  HRSRC manifest = program ? FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)) : nullptr;
  HGLOBAL loaded = manifest ? LoadResource(program, manifest) : nullptr;
  const char* text = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
  if (!text) {
    std::fprintf(stderr, "no manifest: error %lu\n", GetLastError());
    return 1;
  }
  // An icon group: a 6-byte header, then 14 bytes per image, the first its width (0: 256).
  HRSRC icon = FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));
  HGLOBAL group = icon ? LoadResource(program, icon) : nullptr;
  const BYTE* dir = group ? static_cast<const BYTE*>(LockResource(group)) : nullptr;
  if (dir && SizeofResource(program, icon) >= 6) {
    unsigned count = dir[4] | dir[5] << 8;
    std::string sizes;
    for (unsigned i = 0; i < count && 6 + 14 * (i + 1) <= SizeofResource(program, icon); ++i)
      sizes += (sizes.empty() ? "" : ",") + std::to_string(dir[6 + 14 * i] == 0 ? 256 : dir[6 + 14 * i]);
    std::printf("icon=%s\n", sizes.c_str());
  }
  std::printf("manifest=%s\n", std::string(text, SizeofResource(program, manifest)).c_str());
  return 0;
}
