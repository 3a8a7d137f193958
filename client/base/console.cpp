#include "base/console.hpp"

#include <cerrno>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

size_t next_piece(std::string_view text)
{
  if (text.size() <= console_piece_bytes)
    return text.size();
  size_t line_end = text.rfind('\n', console_piece_bytes - 1);
  if (line_end != std::string_view::npos)
    return line_end + 1;
  // One line longer than a piece: cut before a UTF-8 continuation byte, never at one.
  size_t n = console_piece_bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
    --n;
  return n > 0 ? n : console_piece_bytes;
}

namespace {

#ifdef _WIN32

// The stream's console, or null when it goes to a pipe or a file.
HANDLE console_of(int fd)
{
  auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) ? h : nullptr;
}

bool write_console(HANDLE console, std::string_view piece)
{
  int n = MultiByteToWideChar(CP_UTF8, 0, piece.data(), static_cast<int>(piece.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, piece.data(), static_cast<int>(piece.size()), wide.data(), n);
  std::wstring_view left(wide);
  while (!left.empty()) {
    DWORD written = 0;
    if (!WriteConsoleW(console, left.data(), static_cast<DWORD>(left.size()), &written, nullptr))
      return false;
    left.remove_prefix(written);
  }
  return true;
}

void wait_until_writable(int)
{
  Sleep(10);  // a pipe in no-wait mode tells nothing of when it has room
}

// A console of this process alone that someone can see: a shell, a script or a pipe
// shares its console or has none, and a console made with CREATE_NO_WINDOW has no
// window at all.
bool console_is_own_window()
{
  DWORD ids[2];
  return GetConsoleProcessList(ids, 2) == 1 && GetConsoleWindow() != nullptr;
}

#else

void wait_until_writable(int fd)
{
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

#endif

// False once the stream cannot take the piece at all (closed, broken): nothing is left
// to report that to.
bool write_bytes(int fd, std::string_view piece)
{
  while (!piece.empty()) {
#ifdef _WIN32
    int n = ::_write(fd, piece.data(), static_cast<unsigned>(piece.size()));
#else
    ssize_t n = ::write(fd, piece.data(), piece.size());
#endif
    if (n > 0) {
      piece.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_until_writable(fd);
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

void write_stream(int fd, std::string_view text)
{
#ifdef _WIN32
  HANDLE console = console_of(fd);
#endif
  while (!text.empty()) {
    std::string_view piece = text.substr(0, next_piece(text));
#ifdef _WIN32
    bool written = console ? write_console(console, piece) : write_bytes(fd, piece);
#else
    bool written = write_bytes(fd, piece);
#endif
    if (!written)
      return;
    text.remove_prefix(piece.size());
  }
}

void title_own_console()
{
#ifdef _WIN32
  if (console_is_own_window())
    SetConsoleTitleW(L"Ostreva Brisalto Bridge");
#endif
}

void hold_own_console()
{
#ifdef _WIN32
  if (!console_is_own_window())
    return;  // whoever started us reads what we wrote, or no one can press Enter
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (out != INVALID_HANDLE_VALUE) {
    write_console(out, "Nhan Enter de dong cua so nay.\n");
    CloseHandle(out);
  }
  if (in == INVALID_HANDLE_VALUE)
    return;
  // Keys pressed before the failure do not count; a line-mode read returns at Enter.
  FlushConsoleInputBuffer(in);
  SetConsoleMode(in, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  wchar_t typed[64];
  DWORD n = 0;
  while (ReadConsoleW(in, typed, 64, &n, nullptr) && n > 0 && typed[n - 1] != L'\n') {
  }
  CloseHandle(in);
#endif
}
