// Stands in for the player in the Windows tests: started by the updater
// through the shell, it writes its own path (UTF-8) and a line end into
// "player-started" beside itself and ends; its folder may have any name. The file is held exclusively
// until it is complete, so a reader that can open it sees all of it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

int main() {
  wchar_t self[MAX_PATH * 4];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  if (length == 0 || length >= MAX_PATH * 4) return 1;
  const std::wstring path(self, length);
  const std::wstring marker = path.substr(0, path.find_last_of(L"\\/") + 1) + L"player-started";
  HANDLE file = ::CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(length),
                                          nullptr, 0, nullptr, nullptr);
  std::string line(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(length), &line[0], bytes,
                        nullptr, nullptr);
  line += "\n";
  DWORD written = 0;
  const bool ok = ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
                  written == line.size();
  ::CloseHandle(file);
  return ok ? 0 : 1;
}
