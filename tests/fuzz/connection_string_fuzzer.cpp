// ConnectionString::Parse on any text:
//  - it returns or throws db::Error, and nothing else;
//  - the pairs it returns, written back with the classic quoting, parse to
//    the same pairs;
//  - an error never contains the value of a Password or PWD keyword: each
//    input is parsed a second time with such a pair, holding a recognisable
//    value, put in at a place and in a form that the input's first byte
//    chooses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/connection_string.h"
#include "db/error.h"
#include "fuzz_check.h"

namespace {

using qel::db::ConnectionString;
using qel::fuzz::Require;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A value as the classic library writes it: bare when it reads back bare,
// else in double quotes, or in single quotes when it holds only double ones;
// a quote inside its own kind of quotes is doubled.
std::string ClassicValue(const std::string& v) {
  const bool bare = v.find(';') == std::string::npos &&
                    (v.empty() || (v.front() != '"' && v.front() != '\'' && v.front() != '=' &&
                                   !IsBlank(v.front()) && !IsBlank(v.back())));
  if (bare) return v;
  const char quote =
      v.find('"') != std::string::npos && v.find('\'') == std::string::npos ? '\'' : '"';
  std::string out(1, quote);
  for (char c : v) {
    out.push_back(c);
    if (c == quote) out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

std::string ClassicText(const ConnectionString& cs) {
  std::string out;
  for (const auto& [keyword, value] : cs.pairs()) {
    if (!out.empty()) out += ';';
    for (char c : keyword) out += c == '=' ? "==" : std::string(1, c);
    out += '=';
    out += ClassicValue(value);
  }
  return out;
}

void CheckRoundTrip(const ConnectionString& cs) {
  ConnectionString again;
  try {
    again = ConnectionString::Parse(ClassicText(cs));
  } catch (const qel::db::Error&) {
    Require(false, "a string written back from parsed pairs parses");
  }
  Require(again.pairs() == cs.pairs(), "a string written back parses to the same pairs");
}

// The text with a Password or PWD pair holding the mark put in.
std::string WithPassword(std::string_view text) {
  const unsigned char choice = static_cast<unsigned char>(text.front());
  const std::string_view rest = text.substr(1);
  const std::size_t at = rest.size() * (choice >> 3) / 32;
  const std::string mark(qel::fuzz::kPasswordMark);
  std::string value;
  switch (choice & 3) {
    case 0:
      value = mark;
      break;
    case 1:
      value = "\"" + mark + "\"\"x\"";
      break;
    case 2:
      value = "'" + mark + "'";
      break;
    default:
      value = "  " + mark + " ;";
      break;
  }
  return std::string(rest.substr(0, at)) + ((choice & 4) ? "Password=" : "PWD=") + value +
         std::string(rest.substr(at));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    CheckRoundTrip(ConnectionString::Parse(text));
  } catch (const qel::db::Error&) {
  }
  if (text.empty()) return 0;
  try {
    CheckRoundTrip(ConnectionString::Parse(WithPassword(text)));
  } catch (const qel::db::Error& e) {
    Require(!qel::fuzz::Contains(e.Description(), qel::fuzz::kPasswordMark),
            "no parse error contains the password");
  }
  return 0;
}
