#include "base/error.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

#ifdef _WIN32
// Windows' own text for a system error code in `language` (0: the system's choice), as
// UTF-8 without the line end and the full stop it comes with; empty when the system has
// none. Taken as UTF-16 and converted here: the narrow form is in the ANSI code page,
// which is UTF-8 only on Windows 10 (1903) and later.
std::string windows_text(int code, DWORD language)
{
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), language, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string out;
  if (n > 0) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), size, nullptr, nullptr);
  }
  LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  if (!out.empty() && out.back() == '.')
    out.pop_back();
  return out;
}
#endif

// The system's text in English where it has one (a translated Windows may not), else in
// the system's language.
std::string system_text(const boost::system::error_code& ec)
{
#ifdef _WIN32
  if (ec.category() == boost::system::system_category()) {
    for (DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}})
      if (std::string t = windows_text(ec.value(), language); !t.empty())
        return t;
  }
#endif
  return ec.message();
}

}  // namespace

std::string os_text(const boost::system::error_code& ec)
{
  std::string t = system_text(ec);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z')
    t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}
