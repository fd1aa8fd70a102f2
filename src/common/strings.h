// Small text helpers shared by every package. Texts are UTF-8 byte strings
// carried with their length (std::string), so zero bytes survive.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

namespace common {

// White space as the protocol texts mean it: blank, tab, CR, LF, VT, FF.
std::string TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
bool Contains(std::string_view hay, std::string_view needle);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool HasPrefix(std::string_view s, std::string_view prefix);

// printf-style formatting into a std::string. Only for %s with C strings and
// numbers; never pass user text as the format.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Lowercase hexadecimal of raw bytes, two digits per byte.
std::string HexLower(std::string_view bytes);

// "host:port" with a plain decimal port (1 to 65535) -> (host, port), also
// "[IPv6 address]:port" -> (address without brackets, port). A text without
// a port, or whose part after the colon is not a port (a bare IPv6 address,
// "-5"), gives none: it is a host as it stands.
std::optional<std::pair<std::string, int64_t>> SplitHostPort(const std::string& s);

// A host as a URL's authority must carry it: an IPv6 address (a host with
// two or more colons) in square brackets, "::1" -> "[::1]"; any other host,
// or one already in brackets, as it is. Every URL built from a server and a port
// goes through this (or JoinHostPort).
std::string URLHost(const std::string& host);
// URLHost(host) + ":" + port.
std::string JoinHostPort(const std::string& host, int64_t port);

// "%v" of a boolean.
inline const char* BoolText(bool b) { return b ? "true" : "false"; }

// Overwrites the text's whole buffer with zero bytes (its capacity, not only
// its length, which a shorter text may have left behind) and empties it.
// For copies of a password once they have been handed on.
void WipeString(std::string& s);

}  // namespace common
