// What a Windows test needs to know about the machine it runs on: Windows
// Sockets started once for the helpers, and the Windows form of a path that
// the build wrote in Unix form (the tests run under Wine on a Linux host,
// where the build folder is a Unix path).
#pragma once

#include <string>

namespace testsupport {

// Starts Windows Sockets once for the process (the helpers' own reference,
// apart from the platform layer's counted one); throws when it cannot.
void StartWinsock();

// A path as Windows programs name it: a Unix path ("/work/x") becomes the
// DOS path Wine maps it to ("Z:\work\x"); any other path is returned as is.
std::string WindowsPath(const std::string& path);

// The Unix path of a Windows path under Wine ("" when not under Wine), for
// handing a path to a Linux program.
std::string UnixPath(const std::string& path);

// The system's ANSI code page (GetACP): the encoding of quovel.ini.
unsigned AnsiCodePage();

// Quotes one argument for a Windows command line (the rules of
// CommandLineToArgvW and the C run time).
std::string QuoteArgument(const std::string& argument);

}  // namespace testsupport
