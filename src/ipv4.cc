#include "ipv4.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "json.h"

namespace halvex {
namespace {

// One decimal field of a dotted quad, 0-255 without leading zeros; moves `text` past it.
bool takeOctet(std::string_view& text, uint32_t* out) {
  size_t n = 0;
  uint32_t v = 0;
  while (n < text.size() && n < 4 && text[n] >= '0' && text[n] <= '9') {
    v = v * 10 + static_cast<uint32_t>(text[n] - '0');
    ++n;
  }
  if (n == 0 || n > 3 || v > 255) return false;
  if (n > 1 && text[0] == '0') return false;  // 010 would read as octal elsewhere
  text.remove_prefix(n);
  *out = v;
  return true;
}

// A prefix length, 0-32, in decimal without sign or leading zeros.
bool parseLength(std::string_view text, int* out) {
  if (text.empty() || text.size() > 2) return false;
  if (text.size() == 2 && text[0] == '0') return false;
  int v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  if (v > 32) return false;
  *out = v;
  return true;
}

char* putOctet(char* p, uint32_t v) {
  if (v >= 100) {
    *p++ = static_cast<char>('0' + v / 100);
    v %= 100;
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  } else if (v >= 10) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  } else {
    *p++ = static_cast<char>('0' + v);
  }
  return p;
}

// "a.b.c" of the top three octets.
char* putTop3(char* p, uint32_t addr) {
  p = putOctet(p, addr >> 24);
  *p++ = '.';
  p = putOctet(p, (addr >> 16) & 255);
  *p++ = '.';
  return putOctet(p, (addr >> 8) & 255);
}

}  // namespace

std::optional<uint32_t> parseIPv4(std::string_view text) {
  uint32_t addr = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text[0] != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    uint32_t octet;
    if (!takeOctet(text, &octet)) return std::nullopt;
    addr = (addr << 8) | octet;
  }
  if (!text.empty()) return std::nullopt;
  return addr;
}

std::optional<IPv4Prefix> parseCanonicalPrefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<uint32_t> addr = parseIPv4(text.substr(0, slash));
  int len = 0;
  if (!addr || !parseLength(text.substr(slash + 1), &len)) return std::nullopt;
  if ((*addr & ~prefixMask(len)) != 0) return std::nullopt;  // host bits set
  return IPv4Prefix{*addr, len};
}

MaybeError parseIPAddress(std::string_view text) {
  if (parseIPv4(text)) return std::nullopt;
  // inet_pton reads a C string: a text with a NUL in it, or longer than any IPv6 text,
  // cannot be an address (and must not be cut short into one).
  char buf[INET6_ADDRSTRLEN];
  if (text.find(':') != std::string_view::npos && text.size() < sizeof buf &&
      text.find('\0') == std::string_view::npos) {
    text.copy(buf, text.size());
    buf[text.size()] = '\0';
    in6_addr v6;
    if (inet_pton(AF_INET6, buf, &v6) == 1) return std::nullopt;
  }
  return Error{"exporter " + jsonQuote(text) + ": not an IP address"};
}

size_t formatIPv4(uint32_t a, char* out) {
  char* p = putTop3(out, a);
  *p++ = '.';
  p = putOctet(p, a & 255);
  *p = '\0';
  return static_cast<size_t>(p - out);
}

size_t formatPrefix24(uint32_t key, char* out) {
  char* p = putTop3(out, key);
  for (char ch : {'.', '0', '/', '2', '4'}) *p++ = ch;
  *p = '\0';
  return static_cast<size_t>(p - out);
}

std::string address(uint32_t key) {
  char buf[kMaxPrefixText];
  return std::string(buf, formatPrefix24(key, buf));
}

}  // namespace halvex
