// ParsedUrl: one "ftp://" or "http://" URL split into what the transfer
// classes need: the protocol kind, the login, host and port, the path made
// ready for its protocol (percent-decoded for FTP, percent-escaped for HTTP)
// and, for HTTP, the referer sent with every request.
//
// The parser never touches the network and reports failure only through the
// result of Parse. Its users do not test that result: the transfer API only
// reads the kind, and the transfer objects connect with whatever the fields
// hold. So a field is written only once its own text has been accepted, the
// later fields keep what they held, and a fresh object has an empty host and
// port 0, on which every connection attempt fails.
//
// Limits, in bytes: the URL 510, user name and password 29 each, host 255,
// port text 5 digits, raw path 510.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/socket.h"  // ProtocolKind

class ParsedUrl {
 public:
  static constexpr std::size_t kMaxUrlLength = 510;
  static constexpr std::size_t kMaxLoginLength = 29;  // user name and password each
  static constexpr std::size_t kMaxHostLength = 255;
  static constexpr std::size_t kMaxPortDigits = 5;
  static constexpr std::size_t kMaxPathLength = 510;
  // DecodePercent works on at most this many bytes of its input.
  static constexpr std::size_t kMaxDecodeLength = 511;

  // The password that goes with the user name "anonymous", for the whole
  // program. Set it at start-up, before any URL is parsed.
  static void SetDefaultPassword(const std::string& password);
  static const std::string& DefaultPassword();

  // True when every step accepted the URL. The URL is trimmed of spaces
  // first; kind is always set, even on failure.
  bool Parse(std::string url);

  ProtocolKind GetKind() const { return kind; }
  const std::string& GetUser() const { return user; }
  const std::string& GetPassword() const { return password; }
  const std::string& GetHost() const { return host; }
  std::int32_t GetPort() const { return port; }
  const std::string& GetPath() const { return path; }
  const std::string& GetReferer() const { return referer; }
  const std::string& GetRawPath() const { return rawPath; }
  const std::string& GetUrlWithoutLogin() const { return urlWithoutLogin; }
  // An FTP URL that names a folder (its path ends in '/'); Parse refuses it.
  bool IsDirectory() const { return isDirectory; }

  // The last component of the raw path, percent-decoded.
  std::string GetFileName() const;

  // A referer set before Parse is kept instead of the one taken from the URL.
  void SetReferer(const std::string& text) { referer = text; }

  // url with its login (if any) replaced by user:password@. False, with
  // output untouched, for an empty user or password or a URL without "//".
  static bool ComposeUrlWithLogin(const std::string& url, const std::string& user,
                                  const std::string& password, std::string& output);

  // Removes the spaces (byte 32 only) at both ends.
  static std::string TrimSpaces(const std::string& text);
  // The scheme, without regard to case; anything but ftp:// and http:// is
  // unsupported, and so is a text shorter than 7 bytes.
  static ProtocolKind DetectKind(const std::string& text);
  // 21 for FTP, 80 for HTTP, 0 otherwise.
  static std::int32_t DefaultPort(ProtocolKind kind);
  // Makes a raw path fit for an HTTP request line (RFC 3986): existing %XX
  // escapes pass, every other '%', control byte, space, byte >= 127 and
  // " < > \ ^ ` { | } becomes %XX with upper-case digits.
  static std::string EscapePath(const std::string& text);
  // Decodes each %XX once, left to right; a '%' without two hex digits stays.
  // Only the first kMaxDecodeLength bytes of the text are used.
  static std::string DecodePercent(const std::string& text);

 private:
  bool ParseLogin(const std::string& url);
  bool ParseHostPort(const std::string& url);
  bool StripLogin(const std::string& url);
  bool ExtractPath(const std::string& url);
  bool ExtractReferer();

  std::string user;
  std::string password;
  std::string rawPath;
  std::string host;
  std::string path;
  std::string referer;
  std::string urlWithoutLogin;
  std::int32_t port = 0;
  bool isDirectory = false;
  ProtocolKind kind = kProtocolUnsupported;
};
