// TranslateAdoToOdbc on any parsed connection string, for a driver of each
// brace rule (the vendor's driver and FreeTDS):
//  - it returns or throws db::Error, and nothing else;
//  - its connection string, read as that driver reads it (odbc_reading.h),
//    holds exactly the keywords that the given pairs call for, each once;
//  - unixODBC's driver manager reads the same pairs from it (odbc_reading.h)
//    and loads the driver chosen;
//  - UID, PWD, Database, APP and WSID read back as the values given;
//  - no error contains the password given: each input is translated a
//    second time with the mark in the middle of every Password and PWD value
//    (the mark is taken out of the input first).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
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
using qel::db::odbc::SqlServerDriver;
using qel::fuzz::Reading;
using qel::fuzz::Require;
using qel::fuzz::SameKeyword;

const SqlServerDriver kVendor{"ODBC Driver 18 for SQL Server", false, 18};
const SqlServerDriver kFreeTds{"FreeTDS", true, 0};

bool IsAnyOf(std::string_view keyword, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (SameKeyword(keyword, n)) return true;
  }
  return false;
}

// The value given for a keyword and its synonyms: the last of them written.
std::optional<std::string> Given(const ConnectionString& cs,
                                 std::initializer_list<std::string_view> names) {
  std::optional<std::string> found;
  for (const auto& [k, v] : cs.pairs()) {
    if (IsAnyOf(k, names)) found = v;
  }
  return found;
}

bool Affirms(const std::optional<std::string>& v, std::initializer_list<std::string_view> yes) {
  return v && IsAnyOf(qel::fuzz::TrimBlanks(*v), yes);
}

void CheckTranslation(const ConnectionString& cs, const SqlServerDriver& driver, bool marked) {
  qel::db::odbc::OdbcTarget t;
  try {
    t = qel::db::odbc::TranslateAdoToOdbc(cs, driver);
  } catch (const qel::db::Error& e) {
    if (marked) {
      Require(!qel::fuzz::Contains(e.Description(), qel::fuzz::kPasswordMark),
              "no translation error contains the password");
    }
    return;
  }
  const bool tds = driver.is_freetds;
  const auto pairs =
      qel::fuzz::ReadOdbcString(t.connection_string, tds ? Reading::kFreeTds : Reading::kOdbc);
  Require(pairs.has_value(), "the translated string reads by the driver's rule");
  Require(qel::fuzz::KeywordsUnique(*pairs), "no keyword of the translation appears twice");
  Require(qel::fuzz::DriverManagerAgrees(t.connection_string, *pairs),
          "the driver manager reads the pairs that the driver reads");
  Require(qel::fuzz::ReadAsDriverManager(t.connection_string).Value("Driver") == driver.name,
          "the driver manager loads the driver chosen");

  const auto server = Given(cs, {"Data Source", "Server", "Address", "Addr", "Network Address"});
  const auto database = Given(cs, {"Initial Catalog", "Database"});
  const auto uid = Given(cs, {"User ID", "UID"});
  const auto pwd = Given(cs, {"Password", "PWD"});
  const bool integrated =
      Affirms(Given(cs, {"Integrated Security"}), {"SSPI", "true", "yes", "1"}) ||
      Affirms(Given(cs, {"Trusted_Connection"}), {"true", "yes", "1"});
  const bool encrypt = Given(cs, {"Encrypt", "Use Encryption for Data"}).has_value();
  const bool trust = Given(cs, {"TrustServerCertificate", "Trust Server Certificate"}).has_value();
  const auto app = Given(cs, {"Application Name"});
  const auto wsid = Given(cs, {"Workstation ID"});

  std::set<std::string> expected = {"driver", "server"};
  if (tds && server && server->find(',') != std::string::npos) expected.insert("port");
  if (database) expected.insert("database");
  if (integrated) expected.insert("trusted_connection");
  if (!integrated && uid) expected.insert("uid");
  if (!integrated && pwd) expected.insert("pwd");
  if (encrypt) expected.insert(tds ? "encryption" : "encrypt");
  if (trust && !tds) expected.insert("trustservercertificate");
  if (app) expected.insert("app");
  if (wsid) expected.insert("wsid");
  if (tds) expected.insert({"tds_version", "clientcharset"});
  std::set<std::string> written;
  for (const qel::fuzz::ReadPair& p : *pairs) written.insert(qel::fuzz::ToLowerAscii(p.keyword));
  Require(written == expected, "the translation writes exactly the keywords the pairs call for");

  Require(qel::fuzz::ValueOf(*pairs, "Driver") == driver.name, "Driver reads back as the driver");
  auto reads_back = [&](std::string_view keyword, const std::optional<std::string>& given) {
    return !written.count(qel::fuzz::ToLowerAscii(keyword)) ||
           qel::fuzz::ValueOf(*pairs, keyword) == given;
  };
  Require(reads_back("Database", database), "Database reads back as given");
  Require(reads_back("UID", uid), "UID reads back as given");
  Require(reads_back("PWD", pwd), "PWD reads back as given");
  Require(reads_back("APP", app), "APP reads back as given");
  Require(reads_back("WSID", wsid), "WSID reads back as given");
  if (!integrated && pwd && !pwd->empty()) {
    Require(t.secrets.size() == 1 && t.secrets.front() == *pwd,
            "the password given is the one secret");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ConnectionString cs;
  try {
    cs = ConnectionString::Parse(qel::fuzz::WithoutPasswordMark(
        std::string_view(reinterpret_cast<const char*>(data), size)));
  } catch (const qel::db::Error&) {
    return 0;
  }
  ConnectionString marked;
  for (const auto& [k, v] : cs.pairs()) {
    marked.Set(k, IsAnyOf(k, {"Password", "PWD"}) ? qel::fuzz::WithPasswordMark(v) : v);
  }
  for (const SqlServerDriver* driver : {&kVendor, &kFreeTds}) {
    CheckTranslation(cs, *driver, false);
    CheckTranslation(marked, *driver, true);
  }
  return 0;
}
