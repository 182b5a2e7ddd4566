// A program that keeps files in use for the Windows tests, as a player that
// is slow to close does: "holder FOLDER [FILE]" runs from its own file (a
// running program's file cannot be replaced, only renamed), holds FILE
// open for reading as a program that loaded it would (others may read it
// and rename it, not replace it), writes "holding" into FOLDER once it
// does, and ends when FOLDER holds a file named "let-go".
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring folder = argv[1];
  HANDLE held = INVALID_HANDLE_VALUE;
  if (argc > 2) {
    held = ::CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 1;
  }
  // Held exclusively until it is complete, as the stand-in player's marker.
  HANDLE marker = ::CreateFileW((folder + L"\\holding").c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  ::WriteFile(marker, "holding\n", 8, &written, nullptr);
  ::CloseHandle(marker);
  const std::wstring letGo = folder + L"\\let-go";
  while (::GetFileAttributesW(letGo.c_str()) == INVALID_FILE_ATTRIBUTES) ::Sleep(20);
  if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
  return 0;
}
