// ParsedUrl: one "ftp://", "http://" or "https://" URL split into what the
// transfer classes need: the protocol kind, the login, host and port, the
// path made ready for its protocol (percent-decoded for FTP, percent-escaped
// for HTTP, dot segments resolved for both) and, for HTTP, the referer sent
// with every request. A fragment ("#...") is never part of what is sent: it
// is kept apart (a pinned hash travels there).
//
// The parser never touches the network and reports failure only through the
// result of Parse. Its users do not test that result: the transfer API only
// reads the kind, and the transfer objects connect with whatever the fields
// hold. So a field is written only once its own text has been accepted, the
// later fields keep what they held, and a fresh object has an empty host and
// port 0, on which every connection attempt fails.
//
// Limits, in bytes: the URL 8192 (presigned object-store addresses run to
// several KiB), user name and password 29 each, host 255, port text 5
// digits, raw path 8192. An IPv6 host stands in brackets; without them it is
// refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/socket.h"  // ProtocolKind

class ParsedUrl {
 public:
  static constexpr std::size_t kMaxUrlLength = 8192;
  static constexpr std::size_t kMaxLoginLength = 29;  // user name and password each
  static constexpr std::size_t kMaxHostLength = 255;
  static constexpr std::size_t kMaxPortDigits = 5;
  static constexpr std::size_t kMaxPathLength = 8192;
  // DecodePercent works on at most this many bytes of its input.
  static constexpr std::size_t kMaxDecodeLength = 8193;

  // Why Parse refused a URL.
  enum class Failure {
    kNone,
    kUnsupported,  // not ftp://, http:// or https://
    kTooLong,      // the URL beyond 8192 bytes
    kLogin,        // a login without ':' or password, too long, or with control bytes
    kHost,         // a host too long, with control bytes, or an IPv6 literal without brackets
    kPort,         // a port that is no number of at most 5 digits
    kNoPath,       // no '/' after the host
    kFolder,       // an ftp:// URL naming a folder
  };

  // The password that goes with the user name "anonymous".
  static std::string DefaultPassword();

  // True when every step accepted the URL. The URL is trimmed of spaces
  // first; kind is always set, even on failure.
  bool Parse(std::string url);
  Failure GetFailure() const { return failure; }
  // A fresh object that has parsed url: where an address enters, it is
  // parsed once and carried on in this form.
  static ParsedUrl Of(const std::string& url);
  // True when Parse accepted the URL (false for an object never parsed).
  bool IsAccepted() const { return failure == Failure::kNone && kind != kProtocolUnsupported; }
  // The text given to Parse, as it was given (spaces and fragment included).
  const std::string& GetText() const { return text; }
  // That text without its user name and password (WithoutLogin), for the
  // console and the log.
  const std::string& GetTextWithoutLogin() const { return textWithoutLogin; }
  // The name of the file the text names, as FileNameOf finds it (also for a
  // URL that Parse refused); not checked for safety.
  const std::string& GetTargetFileName() const { return targetFileName; }

  ProtocolKind GetKind() const { return kind; }
  const std::string& GetUser() const { return user; }
  const std::string& GetPassword() const { return password; }
  const std::string& GetHost() const { return host; }
  std::int32_t GetPort() const { return port; }
  const std::string& GetPath() const { return path; }
  const std::string& GetReferer() const { return referer; }
  const std::string& GetRawPath() const { return rawPath; }
  const std::string& GetUrlWithoutLogin() const { return urlWithoutLogin; }
  // The text after '#', without it; empty when there is none.
  const std::string& GetFragment() const { return fragment; }
  // The value of the field key=value of the fragment, whose fields stand
  // between '&' ("sha256=<hex>&sig=<text>"), the key matched without regard
  // to case; how many fields have that key: 0 (value untouched), 1, or more
  // (value the first one's).
  int GetFragmentField(const std::string& key, std::string* value) const;
  // True when the URL itself named a user and password.
  bool HasLogin() const { return hasLogin; }
  // An FTP URL that names a folder (its path ends in '/'); Parse refuses it.
  bool IsDirectory() const { return isDirectory; }

  // The last component of the raw path, percent-decoded.
  std::string GetFileName() const;

  // The name of the file that url names: the last segment of its path (the
  // text after "scheme://host", or the whole text without a scheme), without
  // query or fragment, percent-decoded. False when the name is not one that a
  // file may safely have in a folder, on any platform (IsSafeFileName).
  static bool FileNameOf(const std::string& url, std::string* name);
  // False for "", ".", "..", names holding a control byte or any of
  // < > : " / \ | ? *, names ending in '.' or ' ', and Windows' device
  // names (CON, PRN, AUX, NUL, COM0-9, LPT0-9 and COM/LPT with ¹ ² ³, any
  // case, with or without an extension): they leave the folder, name no
  // file, or cannot be created on Windows.
  static bool IsSafeFileName(const std::string& name);

  // A referer set before Parse is kept instead of the one taken from the URL.
  void SetReferer(const std::string& text) { referer = text; }

  // url with its login (if any) replaced by user:password@. False, with
  // output untouched, for an empty user or password or a URL without "//".
  static bool ComposeUrlWithLogin(const std::string& url, const std::string& user,
                                  const std::string& password, std::string& output);

  // url without its user name and password, for traces and messages: a
  // secret is never shown. The text as it is when it names no login.
  static std::string WithoutLogin(const std::string& url);

  // The host as a URL or a Host line writes it: an IPv6 literal in brackets.
  static std::string HostForUrl(const std::string& host);

  // Removes the spaces (byte 32 only) at both ends.
  static std::string TrimSpaces(const std::string& text);
  // The scheme, without regard to case; anything but ftp://, http:// and
  // https:// is unsupported, and so is a text shorter than 7 bytes.
  static ProtocolKind DetectKind(const std::string& text);
  // 21 for FTP, 80 for HTTP, 443 for HTTPS, 0 otherwise.
  static std::int32_t DefaultPort(ProtocolKind kind);
  // The target of reference (a Location value) seen from base, by RFC 3986,
  // 5.2: absolute, network-path, absolute-path, relative-path and query-only
  // references; dot segments removed; the fragment dropped.
  static std::string Resolve(const std::string& base, const std::string& reference);
  // A path without "." and ".." segments (RFC 3986, 5.2.4); a query after
  // '?' is left as it is.
  static std::string RemoveDotSegments(const std::string& path);
  // Makes a raw path fit for an HTTP request line (RFC 3986): existing %XX
  // escapes pass, every other '%', control byte, space, byte >= 127 and
  // " < > \ ^ ` { | } becomes %XX with upper-case digits.
  static std::string EscapePath(const std::string& text);
  // Decodes each %XX once, left to right; a '%' without two hex digits stays.
  // Only the first kMaxDecodeLength bytes of the text are used.
  static std::string DecodePercent(const std::string& text);

 private:
  bool Refuse(Failure why);
  bool ParseLogin(const std::string& url);
  bool ParseHostPort(const std::string& url);
  bool ParsePort(const std::string& portText);
  bool StripLogin(const std::string& url);
  bool ExtractPath(const std::string& url);
  bool ExtractReferer();
  // The last path segment of a trimmed address, as FileNameOf describes it.
  static std::string LastSegmentOf(const std::string& trimmed);

  std::string text;
  std::string textWithoutLogin;
  std::string targetFileName;
  std::string user;
  std::string password;
  std::string rawPath;
  std::string host;
  std::string path;
  std::string referer;
  std::string urlWithoutLogin;
  std::string fragment;
  std::int32_t port = 0;
  bool isDirectory = false;
  bool hasLogin = false;
  ProtocolKind kind = kProtocolUnsupported;
  Failure failure = Failure::kNone;
};
