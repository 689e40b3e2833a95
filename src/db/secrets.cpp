#include "db/secrets.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "db/connection_string.h"

namespace qel::db {

namespace {

// Masks: secrets of fewer bytes are left alone (they would mask ordinary
// words), and so are cut values of fewer characters.
constexpr std::size_t kShortestMaskedSecret = 4;
constexpr std::size_t kShortestCutPrefix = 8;
constexpr std::string_view kMask = "****";

// A byte that is not part of a UTF-8 character stands for itself, apart from
// every character.
constexpr char32_t kByteBase = 0x110000;

// One decoded character: its code point (or kByteBase + byte) and its length.
std::pair<char32_t, std::size_t> Decode(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  // The length of the sequence that `lead` starts, and the least code point
  // of that length (a smaller one is an overlong form).
  const std::size_t n = (lead & 0xE0) == 0xC0   ? 2
                        : (lead & 0xF0) == 0xE0 ? 3
                        : (lead & 0xF8) == 0xF0 ? 4
                                                : 0;
  const char32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  const std::pair<char32_t, std::size_t> not_utf8{kByteBase + lead, 1};
  if (n == 0 || at + n > s.size()) return not_utf8;
  char32_t c = lead & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return not_utf8;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return not_utf8;
  return {c, n};
}

// The lower case of the letters whose case servers change: ASCII, Latin-1,
// Latin Extended-A, Greek and Cyrillic; the Turkish dotted and dotless I
// compare as i, the final sigma as sigma.
char32_t FoldCase(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c < 0x80) return c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x130 || c == 0x131) return 'i';
  if (c == 0x178) return 0xFF;
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c + (c & 1);
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c == 0x3C2) return 0x3C3;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

// A text as characters compared without case, with the byte at which each
// starts (and, last, the text's size).
struct Folded {
  std::u32string chars;
  std::vector<std::size_t> starts;
};

Folded Fold(std::string_view text) {
  Folded f;
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, n] = Decode(text, at);
    f.chars.push_back(FoldCase(c));
    f.starts.push_back(at);
    at += n;
  }
  f.starts.push_back(text.size());
  return f;
}

// A secret as messages may show it, each form folded: as it is, and quoted
// as a server quotes a name or a string, with its quote doubled inside.
void AddFormsOf(std::string_view secret, std::vector<std::u32string>& forms) {
  const std::u32string plain = Fold(secret).chars;
  const auto add = [&](std::u32string form) {
    if (std::find(forms.begin(), forms.end(), form) == forms.end())
      forms.push_back(std::move(form));
  };
  add(plain);
  for (char32_t quote : {U'\'', U'"', U']'}) {
    if (plain.find(quote) == std::u32string::npos) continue;
    std::u32string doubled;
    for (char32_t c : plain) {
      doubled.push_back(c);
      if (c == quote) doubled.push_back(c);
    }
    add(std::move(doubled));
  }
}

// Whether a value that a message cut short may end before `end`: at the end
// of the message or of one of its lines, before a closing quote, or before
// the dots that mark a cut.
bool EndsCutValue(std::u32string_view chars, std::size_t end) {
  if (end == chars.size()) return true;
  switch (chars[end]) {
    case U'\n':
    case U'\r':
    case U'\'':
    case U'"':
    case U']':
    case U'`':
    case U'\u2019':  // right single quotation mark
    case U'\u201D':  // right double quotation mark
    case U'\u2026':  // horizontal ellipsis
      return true;
    default:
      return chars.substr(end, 3) == U"...";
  }
}

struct Span {
  std::size_t begin, end;  // characters of the folded text
};

// Values are read again as connection strings down to this depth: a value
// inside a value inside the string.
constexpr int kNestingDepth = 3;

bool NamesPassword(std::string_view keyword) {
  const std::string k = LowerAscii(keyword);
  return k.find("password") != std::string::npos || k.find("pwd") != std::string::npos;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The secrets found so far, each once.
struct Found {
  std::vector<std::string> list;
  std::unordered_set<std::string> seen;
};

void Add(Found& out, std::string_view value) {
  value = Trim(value);
  if (value.empty()) return;
  if (out.seen.emplace(value).second) out.list.emplace_back(value);
}

// Every "password=" (and the like) in the raw text, whatever surrounds it:
// the value as written up to the next ';', and, when it starts with a quote
// or a brace, up to the matching close as well.
void Scan(std::string_view text, Found& out) {
  const std::string lower = LowerAscii(text);
  for (std::string_view name : {"password", "pwd"}) {
    for (std::size_t at = lower.find(name); at != std::string::npos;
         at = lower.find(name, at + 1)) {
      std::size_t i = at + name.size();
      while (i < text.size() && text[i] != '=' && text[i] != ';') ++i;
      if (i >= text.size() || text[i] != '=') continue;
      ++i;
      while (i < text.size() && (text[i] == '=' || IsBlank(text[i]))) ++i;
      const std::string_view rest = text.substr(i);
      Add(out, rest.substr(0, rest.find(';')));
      if (!rest.empty() && (rest[0] == '\'' || rest[0] == '"' || rest[0] == '{')) {
        const char close = rest[0] == '{' ? '}' : rest[0];
        const std::size_t end = rest.find(close, 1);
        Add(out, rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
      }
    }
  }
}

void Collect(std::string_view text, int depth, Found& out) {
  Scan(text, out);
  try {
    const ConnectionString cs = ConnectionString::Parse(text);
    for (const auto& [k, v] : cs.pairs()) {
      if (NamesPassword(k)) Add(out, v);
      if (depth > 0 && v.find('=') != std::string::npos) Collect(v, depth - 1, out);
    }
  } catch (const Error&) {
    // A string the classic rules refuse is covered by the scan.
  }
}

}  // namespace

std::vector<std::string> SecretsOf(std::string_view connection_string) {
  Found out;
  Collect(connection_string, kNestingDepth, out);
  return std::move(out.list);
}

void MaskSecrets(std::string& text, const std::vector<std::string>& secrets) {
  std::vector<std::u32string> forms;
  for (const std::string& s : secrets) {
    if (s.size() >= kShortestMaskedSecret) AddFormsOf(s, forms);
  }
  if (forms.empty()) return;
  const Folded folded = Fold(text);
  const std::u32string_view chars = folded.chars;

  std::vector<Span> spans;
  for (const std::u32string& form : forms) {
    for (std::size_t at = chars.find(form); at != std::u32string_view::npos;
         at = chars.find(form, at + 1)) {
      spans.push_back({at, at + form.size()});
    }
  }
  // A value cut short: the longest prefix of a form that ends where a cut
  // value ends.
  for (std::size_t end = kShortestCutPrefix; end <= chars.size(); ++end) {
    if (!EndsCutValue(chars, end)) continue;
    for (const std::u32string& form : forms) {
      for (std::size_t n = std::min(form.size() - 1, end); n >= kShortestCutPrefix; --n) {
        if (chars.compare(end - n, n, form, 0, n) == 0) {
          spans.push_back({end - n, end});
          break;
        }
      }
    }
  }
  if (spans.empty()) return;

  // Overlapping and adjacent spans become one mask, so that no piece of a
  // secret is left between two.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> merged;
  for (const Span& s : spans) {
    if (!merged.empty() && s.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const Span& s : merged) {
    const std::size_t from = folded.starts[s.begin], to = folded.starts[s.end];
    out.append(text, copied, from - copied);
    out += kMask;
    copied = to;
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

Error Masked(const Error& e, const std::vector<std::string>& secrets) {
  std::string description = e.Description();
  MaskSecrets(description, secrets);
  return Error(e.Number(), std::move(description));
}

}  // namespace qel::db
