#include "net/socks_reply.h"

#include <algorithm>
#include <cstring>

namespace socks {

namespace {

// What each kind needs before the first judgement: all of a fixed-length
// reply, the four bytes that say how long a CONNECT reply is.
std::size_t FirstNeed(ReplyParser::Kind kind) {
  switch (kind) {
    case ReplyParser::Kind::kConnect:
      return 4;
    case ReplyParser::Kind::kSocks4:
      return 8;
    default:
      return 2;
  }
}

// The bytes of a CONNECT reply's bound address, by type: 0 for a name (its
// length byte says), -1 for a type that is none of the three.
int AddressLength(std::uint8_t type) {
  switch (type) {
    case kAddressIPv4:
      return 4;
    case kAddressIPv6:
      return 16;
    case kAddressDomain:
      return 0;
    default:
      return -1;
  }
}

}  // namespace

ReplyParser::ReplyParser(Kind kind) : kind_(kind), need_(FirstNeed(kind)) {}

std::size_t ReplyParser::Feed(const char* data, std::size_t count) {
  std::size_t used = 0;
  while (used < count && state_ == State::kMore) {
    const std::size_t take = std::min(need_ - size_, count - used);
    std::memcpy(bytes_ + size_, data + used, take);
    size_ += take;
    used += take;
    if (size_ == need_) Examine();
  }
  return used;
}

void ReplyParser::Examine() {
  static constexpr std::size_t kHead = 4;  // VER REP RSV ATYP
  static constexpr std::size_t kPort = 2;
  if (kind_ != Kind::kConnect) {
    const std::uint8_t version = kind_ == Kind::kMethod ? kSocks5Version
                                 : kind_ == Kind::kAuth ? kAuthVersion
                                                        : kSocks4ReplyVersion;
    if (bytes_[0] != version) {
      state_ = State::kFailed;
      failure_ = Failure::kBadVersion;
    } else {
      state_ = State::kDone;
    }
    return;
  }
  if (size_ == kHead) {
    const int length = AddressLength(bytes_[3]);
    failure_ = bytes_[0] != kSocks5Version ? Failure::kBadVersion
               : bytes_[2] != 0x00         ? Failure::kBadReserved
               : length < 0                ? Failure::kUnknownAddressType
                                           : Failure::kNone;
    if (failure_ != Failure::kNone)
      state_ = State::kFailed;
    else
      need_ = length > 0 ? kHead + static_cast<std::size_t>(length) + kPort : kHead + 1;
  } else if (size_ == kHead + 1 && bytes_[3] == kAddressDomain) {
    need_ = kHead + 1 + bytes_[kHead] + kPort;  // the name's length byte is in
  } else {
    state_ = State::kDone;
  }
}

void ReplyParser::EndOfInput() {
  if (state_ == State::kMore) {
    state_ = State::kFailed;
    failure_ = Failure::kCutShort;
  }
}

std::string_view ReplyParser::boundAddress() const {
  const char* at = reinterpret_cast<const char*>(bytes_) + 4;
  if (bytes_[3] == kAddressDomain) return std::string_view(at + 1, bytes_[4]);
  return std::string_view(at, size_ - 4 - 2);
}

std::uint16_t ReplyParser::boundPort() const {
  return static_cast<std::uint16_t>((bytes_[size_ - 2] << 8) | bytes_[size_ - 1]);
}

}  // namespace socks
