// The portal URL in a gateway's page.
//
// The page comes from whatever box sits between us and the Internet, so it
// is not handed to an HTML or script engine: a few fixed forms are looked
// for by hand, each piece of the walk is bounded (a tag, a quoted text), and
// the result is only ever a text that then goes through the same URL rules
// as a Location header.
#include "discovery/portal_page.h"

#include <cstdint>

#include "common/strings.h"
#include "common/utf8.h"

namespace discovery {

namespace {

// A URL, a meta tag or a script string longer than this is no gateway's
// pointer to its portal; the caps also keep the walk linear on hostile
// pages ("<meta<meta<meta...").
constexpr size_t kMaxTag = 4096;
constexpr size_t kMaxString = 2048;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '$';
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether s at i starts with word, letters compared without regard to case.
bool startsWithNoCase(std::string_view s, size_t i, std::string_view word) {
  if (i + word.size() > s.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (lower(s[i + k]) != word[k]) return false;
  }
  return true;
}

size_t findNoCase(std::string_view s, std::string_view word, size_t from) {
  for (size_t i = from; i + word.size() <= s.size(); ++i) {
    if (startsWithNoCase(s, i, word)) return i;
  }
  return std::string_view::npos;
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// The character a reference names ("amp", "#38", "#x26"), or none.
std::optional<uint32_t> referenceValue(std::string_view name) {
  static const struct {
    std::string_view name;
    uint32_t cp;
  } kNamed[] = {{"amp", '&'},    {"lt", '<'},    {"gt", '>'},     {"quot", '"'},  {"apos", '\''},
                {"sol", '/'},    {"colon", ':'}, {"equals", '='}, {"quest", '?'}, {"lowbar", '_'},
                {"period", '.'}, {"num", '#'},   {"percnt", '%'}, {"nbsp", 0xA0}};
  if (name.empty()) return std::nullopt;
  if (name[0] != '#') {
    for (const auto& n : kNamed) {
      if (n.name == name) return n.cp;
    }
    return std::nullopt;
  }
  const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
  std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 7) return std::nullopt;
  uint32_t v = 0;
  for (char c : digits) {
    if (hex ? !isHex(c) : !isDigit(c)) return std::nullopt;
    v = v * (hex ? 16 : 10) + static_cast<uint32_t>(hex ? hexValue(c) : c - '0');
  }
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return v;
}

// A quoted script text starting at s[i] (the quote): its value with the
// usual backslash escapes resolved, and the index after the closing quote.
// None when it does not close on its line or within the cap.
std::optional<std::string> scriptString(std::string_view s, size_t i, size_t* end) {
  const char quote = s[i];
  std::string out;
  for (size_t k = i + 1; k < s.size() && k - i <= kMaxString; ++k) {
    const char c = s[k];
    if (c == quote) {
      *end = k + 1;
      return out;
    }
    if (c == '\n' || c == '\r') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++k >= s.size()) return std::nullopt;
    const char e = s[k];
    const size_t width = e == 'x' ? 2 : e == 'u' ? 4 : 0;
    if (width > 0 && k + width < s.size()) {
      uint32_t v = 0;
      bool ok = true;
      for (size_t d = 1; d <= width; ++d) {
        if (!isHex(s[k + d])) ok = false;
        if (ok) v = v * 16 + static_cast<uint32_t>(hexValue(s[k + d]));
      }
      if (ok && !(v >= 0xD800 && v <= 0xDFFF) && v != 0) {
        common::utf8::Append(out, v);
        k += width;
        continue;
      }
    }
    out.push_back(e);  // \/ \' \" \\ and the like stand for the character
  }
  return std::nullopt;
}

// The URL of a refresh's content "0;url=...", "0; URL='...'" or "5, ...".
std::optional<std::string> refreshURL(std::string_view content) {
  size_t i = skipSpace(content, 0);
  while (i < content.size() && (isDigit(content[i]) || content[i] == '.')) ++i;
  i = skipSpace(content, i);
  if (i < content.size() && (content[i] == ';' || content[i] == ',')) i = skipSpace(content, i + 1);
  if (startsWithNoCase(content, i, "url")) {
    size_t j = skipSpace(content, i + 3);
    if (j < content.size() && content[j] == '=') i = skipSpace(content, j + 1);
  }
  std::string_view url = content.substr(i);
  if (!url.empty() && (url[0] == '\'' || url[0] == '"')) {
    const size_t close = url.find(url[0], 1);
    url = url.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  }
  std::string out = common::TrimSpace(url);
  if (out.empty()) return std::nullopt;
  return out;
}

// The first meta refresh with a URL: its URL and where its tag starts.
std::optional<std::string> firstMetaRefresh(std::string_view page, size_t* at) {
  for (size_t p = findNoCase(page, "<meta", 0); p != std::string_view::npos; p = findNoCase(page, "<meta", p + 1)) {
    const size_t limit = std::min(page.size(), p + kMaxTag);
    size_t i = p + 5;
    if (i < limit && !isSpace(page[i]) && page[i] != '/') continue;  // "<metadata>"
    std::optional<std::string> equiv, content;
    while (i < limit) {
      i = skipSpace(page, i);
      if (i >= limit || page[i] == '>') break;
      if (page[i] == '/') {
        ++i;
        continue;
      }
      const size_t nameStart = i;
      while (i < limit && !isSpace(page[i]) && page[i] != '=' && page[i] != '>' && page[i] != '/') ++i;
      const std::string name = common::ToLowerASCII(page.substr(nameStart, i - nameStart));
      size_t j = skipSpace(page, i);
      std::string value;
      if (j < limit && page[j] == '=') {
        j = skipSpace(page, j + 1);
        if (j < limit && (page[j] == '"' || page[j] == '\'')) {
          const char q = page[j];
          const size_t close = page.substr(0, limit).find(q, j + 1);
          if (close == std::string_view::npos) break;  // unclosed within the cap: no tag
          value = std::string(page.substr(j + 1, close - j - 1));
          j = close + 1;
        } else {
          const size_t valueStart = j;
          while (j < limit && !isSpace(page[j]) && page[j] != '>') ++j;
          value = std::string(page.substr(valueStart, j - valueStart));
        }
        i = j;
      }
      if (name == "http-equiv" && !equiv) equiv = htmlUnescape(value);
      if (name == "content" && !content) content = htmlUnescape(value);
    }
    if (!equiv || !content || common::ToLowerASCII(common::TrimSpace(*equiv)) != "refresh") continue;
    if (auto url = refreshURL(*content)) {
      *at = p;
      return url;
    }
  }
  return std::nullopt;
}

// The first script that sends the browser on: "location" (after any
// prefix: window., top.self., document.) followed by ".href =", " =",
// ".replace(" or ".assign(" and a quoted text.
std::optional<std::string> firstScriptLocation(std::string_view page, size_t* at) {
  constexpr std::string_view kWord = "location";
  for (size_t p = page.find(kWord); p != std::string_view::npos; p = page.find(kWord, p + 1)) {
    if (p > 0 && isIdentChar(page[p - 1])) continue;  // "mylocation"
    size_t i = p + kWord.size();
    bool call = false;
    if (i < page.size() && page[i] == '.') {
      const std::string_view member = page.substr(i + 1);
      if (member.substr(0, 4) == "href") {
        i += 5;
      } else if (member.substr(0, 7) == "replace") {
        i += 8;
        call = true;
      } else if (member.substr(0, 6) == "assign") {
        i += 7;
        call = true;
      } else {
        continue;
      }
      if (i < page.size() && isIdentChar(page[i])) continue;  // ".hrefs", ".replaceAll"
    } else if (i < page.size() && isIdentChar(page[i])) {
      continue;  // "locations"
    }
    i = skipSpace(page, i);
    if (i >= page.size()) break;
    if (call) {
      if (page[i] != '(') continue;
    } else {
      // An assignment, not a comparison.
      if (page[i] != '=' || (i + 1 < page.size() && page[i + 1] == '=')) continue;
    }
    i = skipSpace(page, i + 1);
    if (i >= page.size() || (page[i] != '\'' && page[i] != '"' && page[i] != '`')) continue;
    size_t end = 0;
    auto text = scriptString(page, i, &end);
    if (!text) continue;
    std::string url = common::TrimSpace(htmlUnescape(*text));
    if (url.empty()) continue;
    *at = p;
    return url;
  }
  return std::nullopt;
}

}  // namespace

std::string htmlUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      // The longest reference taken is "&#x10FFFF;" or "&lowbar;".
      const size_t semi = s.substr(i + 1, 10).find(';');
      if (semi != std::string_view::npos) {
        if (auto cp = referenceValue(s.substr(i + 1, semi))) {
          common::utf8::Append(out, *cp);
          i += semi + 1;
          continue;
        }
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::optional<std::string> redirectURLFromPage(std::string_view page) {
  size_t metaAt = 0, scriptAt = 0;
  auto meta = firstMetaRefresh(page, &metaAt);
  auto script = firstScriptLocation(page, &scriptAt);
  if (meta && (!script || metaAt < scriptAt)) return meta;
  return script;
}

}  // namespace discovery
