// Stands in for the player in the Windows tests: started by the updater
// through the shell, it writes its own path and a line end into
// "player-started" beside itself and ends. The file is held exclusively
// until it is complete, so a reader that can open it sees all of it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

int main() {
  char self[MAX_PATH * 4];
  const DWORD length = ::GetModuleFileNameA(nullptr, self, sizeof self);
  if (length == 0 || length >= sizeof self) return 1;
  const std::string path(self, length);
  const std::string marker = path.substr(0, path.find_last_of("\\/") + 1) + "player-started";
  HANDLE file = ::CreateFileA(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  const std::string line = path + "\n";
  DWORD written = 0;
  const bool ok = ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
                  written == line.size();
  ::CloseHandle(file);
  return ok ? 0 : 1;
}
