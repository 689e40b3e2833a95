#include "db/secrets.h"

#include <algorithm>
#include <unordered_set>

#include "db/connection_string.h"

namespace qel::db {

namespace {

constexpr std::size_t kShortestMaskedSecret = 4;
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
  // Longer secrets first, so that one holding another is masked whole.
  std::vector<const std::string*> order;
  for (const std::string& s : secrets) {
    if (s.size() >= kShortestMaskedSecret) order.push_back(&s);
  }
  std::sort(order.begin(), order.end(),
            [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
  for (const std::string* s : order) {
    for (std::size_t at = text.find(*s); at != std::string::npos; at = text.find(*s, at + 4)) {
      text.replace(at, s->size(), "****");
    }
  }
}

Error Masked(const Error& e, const std::vector<std::string>& secrets) {
  std::string description = e.Description();
  MaskSecrets(description, secrets);
  return Error(e.Number(), std::move(description));
}

}  // namespace qel::db
