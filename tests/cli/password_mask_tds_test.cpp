// The password of the connection string stays masked in every error that
// the program shows on the T-SQL server, which gives names back lower-cased
// and cut to 128 characters: a refused login, a missing database, and the
// errors of statements after the open.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "cli_process.h"
#include "password_mask.h"
#include "support/tds_server.h"
#include "support/test_support.h"
#include "tds_sql.h"

namespace qel {
namespace {

using test::CliRun;
using test::ExpectMasked;
using test::RunCli;
using test::RunToFiles;
using test::TdsServer;
using test::TdsSql;
using test::TempDir;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string ConnectionString(const TdsServer& server, const std::string& database,
                             const std::string& user, const std::string& password) {
  return "Provider=SQLOLEDB;Data Source=" + server.host + "," + server.port +
         ";Initial Catalog=" + database + ";User ID=" + user + ";Password=" + password;
}

// Runs the program on `connection_string` (given in a file) and expects the
// password masked in everything it wrote.
void ExpectMaskedRun(const std::string& connection_string, const std::string& password,
                     std::vector<std::string> args, bool to_files = false) {
  SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
  TempDir dir;
  const std::string file = dir.File("connection.txt");
  { std::ofstream(file) << connection_string << "\n"; }
  args.insert(args.end(), {"--connection-file", file});
  const CliRun run = to_files ? RunToFiles(args, dir) : RunCli(args);
  EXPECT_NE(run.status, 0) << run.out << run.err;
  ExpectMasked(run, password);
}

// A login that the server refuses names the user, lower-cased, and cut to
// 128 characters when longer; a database that does not exist is named
// lower-cased too.
TEST(PasswordMaskTds, ARefusedOpenNamesNoPasswordWhateverTheServerDidToIt) {
  QEL_REQUIRE_TDS_SERVER(server);
  const std::string pw = "Zq9Secret77";
  const std::string long_pw = Repeat(pw, 13);  // 143 characters
  const struct {
    const char* name;
    std::string connection_string, password;
  } cases[] = {
      {"user like the password", ConnectionString(server, server.database, pw, pw), pw},
      {"user like a long password, cut by the server",
       ConnectionString(server, server.database, long_pw, long_pw), long_pw},
      {"database like the password, upper case",
       ConnectionString(server, Upper(server.password), server.user, server.password),
       server.password},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"check"}, {"check", "--json"}, {"verify", "--json"}, {"convert"}}) {
      ExpectMaskedRun(c.connection_string, c.password, args);
    }
    ExpectMaskedRun(c.connection_string, c.password, {"check", "--timestamps"}, true);
  }
}

void DropFixtures(TdsSql& sql) {
  for (const char* view : {"notes", "old_notes"}) {
    sql.Exec(std::string("IF EXISTS (SELECT 1 FROM sys.views WHERE name = '") + view +
             "') DROP VIEW " + view);
  }
  for (const char* table : {"notes", "new_notes", "old_notes", "pw_source"}) {
    sql.Exec(std::string("IF EXISTS (SELECT 1 FROM sys.tables WHERE name = '") + table +
             "') DROP TABLE " + table);
  }
}

// `view` reads the password three times (as typed and in two other cases)
// as a number: the server refuses each read, quoting the value. (Three: the
// driver's errors are masked twice, once by the driver's session and once
// by the connection.)
void CreateUnreadableView(TdsSql& sql, const TdsServer& server, const std::string& view) {
  const std::string value =
      test::LowerText(server.password) + " " + Upper(server.password) + " " + server.password;
  sql.Exec("CREATE TABLE pw_source(v VARCHAR(100))");
  sql.Exec("INSERT INTO pw_source VALUES ('" + value + "')");
  sql.Exec("CREATE VIEW " + view +
           " AS SELECT CAST(v AS INT) AS NoteID, 1 AS ClassID, CAST(1.5 AS FLOAT) AS "
           "Time_stamp, CAST(0x6100 AS VARBINARY(MAX)) AS NoteText FROM pw_source");
}

TEST(PasswordMaskTds, TheErrorsOfStatementsAfterTheOpenNameNoPassword) {
  QEL_REQUIRE_TDS_SERVER(server);
  TdsSql sql(server);
  const std::string cs = server.AdoConnectionString();

  // notes cannot be read: check's read, the catalog read and the copy's.
  DropFixtures(sql);
  CreateUnreadableView(sql, server, "notes");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"check"},
                                             {"check", "--json"},
                                             {"convert"},
                                             {"convert", "--batch-size", "10"},
                                             {"convert", "--resume"},
                                             {"convert", "--online"}}) {
    ExpectMaskedRun(cs, server.password, args);
    sql.Exec("IF EXISTS (SELECT 1 FROM sys.tables WHERE name = 'new_notes') DROP TABLE new_notes");
  }
  ExpectMaskedRun(cs, server.password, {"check", "--timestamps"}, true);

  // A converted notes beside an old_notes that cannot be read: verify's read.
  DropFixtures(sql);
  sql.Exec(
      "CREATE TABLE notes(NoteID INT NULL, ClassID INT NULL, Time_stamp FLOAT NULL, NoteText "
      "NTEXT NULL)");
  sql.Exec("INSERT INTO notes VALUES (1, 1, 1.5, N'a')");
  CreateUnreadableView(sql, server, "old_notes");
  ExpectMaskedRun(cs, server.password, {"verify"});
  ExpectMaskedRun(cs, server.password, {"verify", "--json"});
  ExpectMaskedRun(cs, server.password, {"verify", "--timestamps"}, true);
  DropFixtures(sql);
}

}  // namespace
}  // namespace qel
