// The pass-through of ODBC strings, PassThroughTarget(text, user, password).
//
// Each input is used twice:
//  - as it is: the text, optionally followed by \x01 and the user, and \x01
//    and the password;
//  - as records, one a line: a form character, then keyword=value. The forms
//    'b' (bare), '{' (in braces, "}}" for '}'), '"' and '\'' (in quotes,
//    doubled inside) write a pair of the text in that form; 'u' and 'p' give
//    the user and the password (the rest of the line). Here the keywords
//    written are known exactly; a record that cannot be written in its form
//    is left out.
// A password gets the recognisable mark in its middle (the mark is taken out
// of the input first). Whatever the input:
//  - the call returns, returns nothing, or throws db::Error;
//  - the string for the driver manager, read as the driver reads it
//    (odbc_reading.h), holds each keyword once, and only keywords written
//    in the input (with User ID, Password, Initial Catalog and Data Source
//    renamed UID, PWD, DATABASE and DSN), or UID and PWD for a user and
//    password given;
//  - the driver manager reads the same pairs (odbc_reading.h), and the same
//    Driver and DSN;
//  - PWD reads back as the one value recorded in `secrets`, and as the
//    password given, when one is; Driver and DSN read back as recorded;
//  - no error contains the password given.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.h"
#include "db/odbc/odbc_connection_text.h"
#include "fuzz_check.h"
#include "odbc_reading.h"

namespace {

using qel::db::odbc::OdbcTarget;
using qel::fuzz::Reading;
using qel::fuzz::Require;
using qel::fuzz::SameKeyword;

// The names a keyword of the output may have had in the input.
std::vector<std::string_view> NamesInInput(std::string_view keyword) {
  if (SameKeyword(keyword, "UID")) return {"UID", "User ID"};
  if (SameKeyword(keyword, "PWD")) return {"PWD", "Password"};
  if (SameKeyword(keyword, "DATABASE")) return {"DATABASE", "Initial Catalog"};
  if (SameKeyword(keyword, "DSN")) return {"DSN", "Data Source"};
  return {keyword};
}

// True when `name` stands in `text` (any case) followed by blanks and '='.
bool WrittenAsKeyword(std::string_view text, std::string_view name) {
  const std::string lower_text = qel::fuzz::ToLowerAscii(text);
  const std::string lower_name = qel::fuzz::ToLowerAscii(name);
  for (std::size_t at = lower_text.find(lower_name); at != std::string::npos;
       at = lower_text.find(lower_name, at + 1)) {
    std::size_t k = at + lower_name.size();
    while (k < text.size() && qel::fuzz::IsBlankChar(text[k])) ++k;
    if (k < text.size() && text[k] == '=') return true;
  }
  return false;
}

using WrittenTest = std::function<bool(std::string_view name)>;

struct Input {
  std::string text;
  std::string user;
  std::string password;
  WrittenTest written;  // whether the text wrote `name` as a keyword
};

void CheckTarget(const OdbcTarget& t, const Input& in, const WrittenTest& written) {
  const Reading rule = SameKeyword(t.driver, "FreeTDS") ? Reading::kFreeTds : Reading::kOdbc;
  const auto pairs = qel::fuzz::ReadOdbcString(t.connection_string, rule);
  Require(pairs.has_value(), "the string for the driver manager reads by the driver's rule");
  Require(qel::fuzz::KeywordsUnique(*pairs), "no keyword of the pass-through appears twice");
  // The driver manager, which reads the string first to choose the library,
  // reads the same pairs and the same data source or driver.
  Require(qel::fuzz::DriverManagerAgrees(t.connection_string, *pairs),
          "the driver manager reads the pairs that the driver reads");
  const qel::fuzz::DriverManagerReading dm = qel::fuzz::ReadAsDriverManager(t.connection_string);
  Require(dm.Value("Driver").value_or("") == t.driver,
          "the driver manager loads the driver recorded");
  Require(dm.Value("DSN").value_or("") == t.dsn, "the driver manager reads the DSN recorded");
  for (const qel::fuzz::ReadPair& p : *pairs) {
    bool known = (SameKeyword(p.keyword, "UID") && !in.user.empty()) ||
                 (SameKeyword(p.keyword, "PWD") && !in.password.empty());
    for (std::string_view name : NamesInInput(p.keyword)) known = known || written(name);
    Require(known, "the pass-through writes only keywords of the input");
  }
  const std::optional<std::string> pwd = qel::fuzz::ValueOf(*pairs, "PWD");
  if (pwd && !pwd->empty()) {
    Require(t.secrets.size() == 1 && t.secrets.front() == *pwd,
            "PWD reads back as the one value recorded in secrets");
  } else {
    Require(t.secrets.empty(), "secrets holds nothing when PWD reads back empty or absent");
  }
  if (!in.password.empty()) Require(pwd == in.password, "PWD reads back as the password given");
  Require(qel::fuzz::ValueOf(*pairs, "Driver").value_or("") == t.driver,
          "Driver reads back as recorded");
  Require(qel::fuzz::ValueOf(*pairs, "DSN").value_or("") == t.dsn, "DSN reads back as recorded");
}

void Check(const Input& in) {
  std::optional<OdbcTarget> target;
  try {
    target = qel::db::odbc::PassThroughTarget(in.text, in.user, in.password);
  } catch (const qel::db::Error& e) {
    Require(!qel::fuzz::Contains(e.Description(), qel::fuzz::kPasswordMark),
            "no pass-through error contains the password");
    return;
  }
  if (target) CheckTarget(*target, in, in.written);
}

Input AsItIs(std::string_view all) {
  Input in;
  const std::size_t user_at = all.find('\x01');
  in.text = std::string(all.substr(0, user_at));
  if (user_at != std::string_view::npos) {
    const std::string_view rest = all.substr(user_at + 1);
    const std::size_t password_at = rest.find('\x01');
    in.user = std::string(rest.substr(0, password_at));
    if (password_at != std::string_view::npos) {
      in.password = qel::fuzz::WithPasswordMark(rest.substr(password_at + 1));
    }
  }
  in.written = [text = in.text](std::string_view name) { return WrittenAsKeyword(text, name); };
  return in;
}

std::string Enclosed(std::string_view value, char open, char close) {
  std::string out(1, open);
  for (char c : value) {
    out.push_back(c);
    if (c == close) out.push_back(c);
  }
  out.push_back(close);
  return out;
}

Input AsRecords(std::string_view all) {
  Input in;
  std::vector<std::string> keywords;
  std::vector<std::string> nested;  // Extended Properties values
  while (!all.empty()) {
    const std::size_t end = all.find('\n');
    const std::string_view line = all.substr(0, end);
    all = end == std::string_view::npos ? std::string_view() : all.substr(end + 1);
    if (line.empty()) continue;
    const char form = line.front();
    const std::string_view body = line.substr(1);
    if (form == 'u') {
      in.user = std::string(body);
      continue;
    }
    if (form == 'p') {
      in.password = qel::fuzz::WithPasswordMark(body);
      continue;
    }
    const std::size_t eq = body.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view keyword = body.substr(0, eq);
    std::string value(body.substr(eq + 1));
    if (SameKeyword(keyword, "Password") || SameKeyword(keyword, "PWD")) {
      value = qel::fuzz::WithPasswordMark(value);
    }
    if (keyword.empty() || keyword != qel::fuzz::TrimBlanks(keyword) ||
        keyword.find_first_of(";{}\"'") != std::string_view::npos) {
      continue;
    }
    std::string written;
    switch (form) {
      case 'b':
        if (value.find(';') != std::string::npos || value != qel::fuzz::TrimBlanks(value) ||
            (!value.empty() &&
             (value.front() == '{' || value.front() == '"' || value.front() == '\''))) {
          continue;
        }
        written = value;
        break;
      case '{':
        written = Enclosed(value, '{', '}');
        break;
      case '"':
        written = Enclosed(value, '"', '"');
        break;
      case '\'':
        written = Enclosed(value, '\'', '\'');
        break;
      default:
        continue;
    }
    if (!in.text.empty()) in.text += ';';
    in.text += std::string(keyword) + "=" + written;
    keywords.emplace_back(keyword);
    if (SameKeyword(keyword, "Extended Properties")) nested.push_back(value);
  }
  in.written = [keywords, nested](std::string_view name) {
    for (const std::string& k : keywords) {
      if (SameKeyword(k, name)) return true;
    }
    for (const std::string& v : nested) {
      if (WrittenAsKeyword(v, name)) return true;
    }
    return false;
  };
  return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string all =
      qel::fuzz::WithoutPasswordMark(std::string_view(reinterpret_cast<const char*>(data), size));
  Check(AsItIs(all));
  Check(AsRecords(all));
  return 0;
}
