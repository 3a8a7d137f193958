// Windows helper for the Wine tests: starts a console program the way Explorer or a
// launcher does, in a console of its own, and reports what became of it.
//
//   start_console.exe window|no-window WAIT_MS program.exe [arguments...]
//
// "window" is a double-click (CREATE_NEW_CONSOLE: a console window of the program's own);
// "no-window" is a launcher, a script runner or a scheduled task (CREATE_NO_WINDOW: a
// console of its own that has no window). Waits WAIT_MS for the program to end and prints
//
//   exited STATUS
//
// when it did. Otherwise it prints "waiting", then, when it can attach to the program's
// console, "title TEXT" with the console's title, presses Enter in that console, and
// prints "exited STATUS after Enter" once the program ends (or "still waiting" and ends
// it). The program's standard streams are its console's, as when a player starts it.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

constexpr DWORD after_enter_ms = 10000;

std::wstring quoted(const wchar_t* arg)
{
  std::wstring out = L"\"";
  for (const wchar_t* c = arg; *c; ++c) {
    if (*c == L'"')
      out += L'\\';
    out += *c;
  }
  return out + L"\"";
}

void print_utf8(const std::wstring& text)
{
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// Attaches to the program's console, reads its title and presses Enter there.
bool press_enter_in_console_of(DWORD pid)
{
  FreeConsole();
  if (!AttachConsole(pid)) {
    std::printf("cannot attach: error %lu\n", GetLastError());
    return false;
  }
  wchar_t title[256] = {};
  GetConsoleTitleW(title, 256);
  print_utf8(L"title " + std::wstring(title) + L"\n");
  std::fflush(stdout);
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  bool pressed = false;
  if (in != INVALID_HANDLE_VALUE) {
    INPUT_RECORD keys[2] = {};
    for (int i = 0; i < 2; ++i) {
      keys[i].EventType = KEY_EVENT;
      keys[i].Event.KeyEvent.bKeyDown = i == 0;
      keys[i].Event.KeyEvent.wRepeatCount = 1;
      keys[i].Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
      keys[i].Event.KeyEvent.uChar.UnicodeChar = L'\r';
    }
    DWORD written = 0;
    pressed = WriteConsoleInputW(in, keys, 2, &written) && written == 2;
    CloseHandle(in);
  }
  FreeConsole();
  return pressed;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
  if (argc < 4 || (std::wcscmp(argv[1], L"window") != 0 && std::wcscmp(argv[1], L"no-window") != 0)) {
    std::fprintf(stderr, "usage: start_console.exe window|no-window WAIT_MS program.exe [arguments...]\n");
    return 2;
  }
  DWORD flags = std::wcscmp(argv[1], L"window") == 0 ? CREATE_NEW_CONSOLE : CREATE_NO_WINDOW;
  DWORD wait_ms = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
  std::wstring command = quoted(argv[3]);
  for (int i = 4; i < argc; ++i)
    command += L" " + quoted(argv[i]);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(argv[3], command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi)) {
    std::printf("cannot start: error %lu\n", GetLastError());
    return 1;
  }
  CloseHandle(pi.hThread);

  DWORD status = 0;
  if (WaitForSingleObject(pi.hProcess, wait_ms) == WAIT_OBJECT_0) {
    GetExitCodeProcess(pi.hProcess, &status);
    std::printf("exited %lu\n", status);
  } else {
    std::printf("waiting\n");
    std::fflush(stdout);
    if (press_enter_in_console_of(pi.dwProcessId) && WaitForSingleObject(pi.hProcess, after_enter_ms) == WAIT_OBJECT_0) {
      GetExitCodeProcess(pi.hProcess, &status);
      std::printf("exited %lu after Enter\n", status);
    } else {
      std::printf("still waiting\n");
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, INFINITE);
    }
  }
  CloseHandle(pi.hProcess);
  return 0;
}
