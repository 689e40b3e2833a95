// The pass-through of ODBC strings, both ways the program takes: the text
// read by ODBC's rules (PassThroughTarget(text, user, password)) and, for a
// text those rules refuse, the pairs of the classic parser with the user and
// password set on them (PassThroughTarget(cs)). The input is the text,
// optionally followed by \x01 and the user, and \x01 and the password; the
// password gets the recognisable mark in its middle. Whatever the input:
//  - each call returns, returns nothing, or throws db::Error;
//  - the string for the driver manager, read as the driver reads it
//    (odbc_reading.h), holds each keyword once, and only keywords written
//    in the input (with User ID, Password, Initial Catalog and Data Source
//    renamed UID, PWD, DATABASE and DSN), or UID and PWD for a user and
//    password given;
//  - PWD reads back as the one value recorded in `secrets`, and as the
//    password given, when one is;
//  - no error contains the password given.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_string.h"
#include "db/error.h"
#include "db/odbc/odbc_connection_text.h"
#include "fuzz_check.h"
#include "odbc_reading.h"

namespace {

using qel::db::ConnectionString;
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

struct Input {
  std::string_view text;
  std::string user;
  std::string password;
};

// Checks one target; `written(name)` tells whether the input wrote `name` as
// a keyword.
template <typename Written>
void CheckTarget(const OdbcTarget& t, const Input& in, Written written) {
  const Reading rule = SameKeyword(t.driver, "FreeTDS") ? Reading::kFreeTds : Reading::kOdbc;
  const auto pairs = qel::fuzz::ReadOdbcString(t.connection_string, rule);
  Require(pairs.has_value(), "the string for the driver manager reads by the driver's rule");
  Require(qel::fuzz::KeywordsUnique(*pairs), "no keyword of the pass-through appears twice");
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
}

void CheckError(const qel::db::Error& e) {
  Require(!qel::fuzz::Contains(e.Description(), qel::fuzz::kPasswordMark),
          "no pass-through error contains the password");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  Input in;
  const std::size_t user_at = all.find('\x01');
  in.text = all.substr(0, user_at);
  if (user_at != std::string_view::npos) {
    const std::string_view rest = all.substr(user_at + 1);
    const std::size_t password_at = rest.find('\x01');
    in.user = std::string(rest.substr(0, password_at));
    if (password_at != std::string_view::npos) {
      in.password = qel::fuzz::WithPasswordMark(rest.substr(password_at + 1));
    }
  }

  std::optional<OdbcTarget> by_odbc_rules;
  try {
    by_odbc_rules = qel::db::odbc::PassThroughTarget(in.text, in.user, in.password);
  } catch (const qel::db::Error& e) {
    CheckError(e);
    return 0;
  }
  if (by_odbc_rules) {
    CheckTarget(*by_odbc_rules, in,
                [&](std::string_view name) { return WrittenAsKeyword(in.text, name); });
    return 0;
  }

  // As the program goes on for a text that ODBC's rules refuse.
  ConnectionString cs;
  try {
    cs = ConnectionString::Parse(in.text);
  } catch (const qel::db::Error& e) {
    CheckError(e);
    return 0;
  }
  if (!in.user.empty()) cs.Set("User ID", in.user);
  if (!in.password.empty()) cs.Set("Password", in.password);
  std::optional<OdbcTarget> by_pairs;
  try {
    by_pairs = qel::db::odbc::PassThroughTarget(cs);
  } catch (const qel::db::Error& e) {
    CheckError(e);
    return 0;
  }
  if (!by_pairs) return 0;
  CheckTarget(*by_pairs, in, [&](std::string_view name) {
    for (const auto& [k, v] : cs.pairs()) {
      if (SameKeyword(k, name)) return true;
      // Extended Properties carries an ODBC string of its own.
      if (SameKeyword(k, "Extended Properties") && WrittenAsKeyword(v, name)) return true;
    }
    return false;
  });
  return 0;
}
