// What unixODBC's driver manager makes of the strings written for it: each
// string goes through the real driver manager to a recording driver of the
// tests' own (recording_driver/), registered in a private odbcinst.ini
// (ODBCSYSINI) under the names of the SQL Server drivers, beside an
// "intruder" copy registered as Intruder and SQLite3. A test passes only when
// the driver manager loaded the recorder, passed it the string as written,
// and that string holds the intended keywords with the intended values as the
// driver reads them. The same setup checks the fuzzers' model of the driver
// manager's reading (tests/fuzz/odbc_reading.h) against the real one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/adodb.h"
#include "db/connection_string.h"
#include "db/error.h"
#include "db/odbc/odbc_connection_text.h"
#include "db/odbc/odbc_session.h"
#include "fuzz_check.h"
#include "odbc_reading.h"

namespace qel::db::odbc {
namespace {

namespace fs = std::filesystem;
using fuzz::Reading;
using fuzz::ReadPair;

const SqlServerDriver kFreeTds{"FreeTDS", true, 0};
const SqlServerDriver kVendor18{"ODBC Driver 18 for SQL Server", false, 18};

// Set in a child process that registers FreeTDS as the only SQL Server driver.
constexpr const char* kFreeTdsOnly = "QEL_DM_FREETDS_ONLY";

// One string that a driver received.
struct Record {
  std::string library;  // "recorder" or "intruder"
  std::string text;
};

// The private driver manager setup, made once per test process before the
// driver manager is first used.
class PrivateOdbc {
 public:
  static PrivateOdbc& Get() {
    static PrivateOdbc setup;
    return setup;
  }

  // Records written since the last call, which clears them.
  std::vector<Record> TakeRecords() {
    std::vector<Record> out;
    std::ifstream in(recording_, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      Record r;
      if (line.rfind("library=", 0) != 0) break;
      r.library = line.substr(8);
      if (!std::getline(in, line) || line.rfind("length=", 0) != 0) break;
      const std::size_t length = std::stoul(line.substr(7));
      r.text.resize(length);
      in.read(r.text.data(), static_cast<std::streamsize>(length));
      in.ignore(1);
      out.push_back(std::move(r));
    }
    in.close();
    fs::remove(recording_);
    return out;
  }

 private:
  PrivateOdbc() {
    std::string dir_template = (fs::temp_directory_path() / "qel-dm-XXXXXX").string();
    if (!mkdtemp(dir_template.data())) std::abort();
    dir_ = dir_template;
    recording_ = dir_ / "recording";
    std::ofstream ini(dir_ / "odbcinst.ini");
    ini << "[Recorder]\nDriver=" QEL_RECORDER_PATH "\n"
        << "[FreeTDS]\nDriver=" QEL_RECORDER_PATH "\n";
    // A process of its own for a machine that has FreeTDS alone.
    if (!getenv(kFreeTdsOnly))
      ini << "[ODBC Driver 18 for SQL Server]\nDriver=" QEL_RECORDER_PATH "\n";
    ini << "[Intruder]\nDriver=" QEL_INTRUDER_PATH "\n"
        << "[SQLite3]\nDriver=" QEL_INTRUDER_PATH "\n";
    ini.close();
    std::ofstream(dir_ / "odbc.ini") << "[notes]\nDriver=Recorder\n";
    setenv("ODBCSYSINI", dir_.c_str(), 1);
    setenv("ODBCINI", (dir_ / "odbc.ini").c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    setenv("QEL_ODBC_RECORDING", recording_.c_str(), 1);
  }
  ~PrivateOdbc() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  fs::path recording_;
};

// The string as the driver manager is given it by the provider (Session),
// and what reached a driver.
std::vector<Record> ThroughTheDriverManager(const OdbcTarget& target) {
  PrivateOdbc& setup = PrivateOdbc::Get();
  setup.TakeRecords();
  try {
    Session session(target);
    ADD_FAILURE() << "the recording driver accepted a connection";
  } catch (const Error&) {
    // The recorder refuses every connection.
  }
  return setup.TakeRecords();
}

// Checks that the recorder alone received exactly `target`'s string, and
// returns its pairs as the driver reads them.
std::vector<ReadPair> ExpectRecorderGot(const OdbcTarget& target, Reading reading) {
  const std::vector<Record> records = ThroughTheDriverManager(target);
  EXPECT_EQ(records.size(), 1u);
  if (records.size() != 1) return {};
  EXPECT_EQ(records[0].library, "recorder") << "the driver manager loaded another library";
  EXPECT_EQ(records[0].text, target.connection_string);
  const auto pairs = fuzz::ReadOdbcString(records[0].text, reading);
  EXPECT_TRUE(pairs.has_value()) << "the driver cannot read the string it received";
  if (!pairs) return {};
  EXPECT_TRUE(fuzz::KeywordsUnique(*pairs));
  return *pairs;
}

std::set<std::string> Keywords(const std::vector<ReadPair>& pairs) {
  std::set<std::string> out;
  for (const ReadPair& p : pairs) out.insert(fuzz::ToLowerAscii(p.keyword));
  return out;
}

// Values made to end their pair early and add a Driver: each one the way the
// driver manager or one of the drivers reads braces, blanks, or a UTF-16 unit
// by its low byte (U+017D as '}', U+013B as ';', U+017B as '{', U+0100 as the
// string's end).
std::vector<std::string> HostileValues() {
  const std::string intruder = QEL_INTRUDER_PATH;
  return {
      "x}DRIVER={" + intruder,
      "x}DRIVER={" + intruder + "}",
      "x}DRIVER={SQLite3}x",
      "x};DRIVER={Intruder}",
      "x}}DRIVER={Intruder}",
      "x;DRIVER={Intruder}",
      "x;DRIVER={Intruder};",
      "{x}DRIVER={Intruder}",
      " x}DRIVER={Intruder} ",
      "x\xc5\xbd"
      "DRIVER={Intruder}",
      "x;\xc5\xbd"
      "DRIVER={Intruder}",
      "x\xc4\xbb"
      "DRIVER={Intruder}",
      "\xc5\xbbx}DRIVER={Intruder}",
      "x\xc4\x80;DRIVER={Intruder}",
      "x\xf0\x9f\x98\x80;DRIVER={Intruder}",
      "x}\xc1\xbd"
      "DRIVER={Intruder}",
  };
}

struct Field {
  const char* classic;  // the keyword given
  const char* odbc;     // the keyword written for the driver
};

TEST(DriverManager, LoadsTheChosenDriverWhateverTheTranslatedValuesHold) {
  const Field fields[] = {
      {"Password", "PWD"},       {"User ID", "UID"},          {"Initial Catalog", "Database"},
      {"Data Source", "Server"}, {"Application Name", "APP"}, {"Workstation ID", "WSID"}};
  int carried = 0, refused = 0;
  for (const SqlServerDriver* driver : {&kFreeTds, &kVendor18}) {
    for (const Field& f : fields) {
      for (const std::string& value : HostileValues()) {
        SCOPED_TRACE(driver->name + ", " + f.classic + "=" + value);
        ConnectionString cs;
        cs.Set("Provider", "SQLOLEDB");
        cs.Set("Data Source", "127.0.0.1,1433");
        cs.Set("User ID", "u");
        cs.Set("Password", "p");
        cs.Set(f.classic, value);
        OdbcTarget target;
        try {
          target = TranslateAdoToOdbc(cs, *driver);
        } catch (const Error& e) {
          ++refused;
          EXPECT_EQ(e.Number(), errc::kBadInitString);
          EXPECT_NE(e.Description().find(f.classic), std::string::npos) << e.Description();
          EXPECT_EQ(e.Description().find(value), std::string::npos) << e.Description();
          EXPECT_EQ(e.Description().find("Intruder"), std::string::npos) << e.Description();
          continue;
        }
        ++carried;
        const std::vector<ReadPair> pairs =
            ExpectRecorderGot(target, driver->is_freetds ? Reading::kFreeTds : Reading::kOdbc);
        std::set<std::string> expected = {"driver", "server", "uid", "pwd"};
        const bool server = f.odbc == std::string("Server");
        if (driver->is_freetds) expected.insert({"tds_version", "clientcharset"});
        if (driver->is_freetds && !server) expected.insert("port");
        if (!server) expected.insert(fuzz::ToLowerAscii(f.odbc));
        EXPECT_EQ(Keywords(pairs), expected);
        EXPECT_EQ(fuzz::ValueOf(pairs, "Driver"), driver->name);
        // Data Source is read as a host name, blanks around it dropped.
        EXPECT_EQ(fuzz::ValueOf(pairs, f.odbc),
                  server ? std::string(fuzz::TrimBlanks(value)) : value);
      }
    }
  }
  // Both outcomes occur: most of these values are carried whole.
  EXPECT_GT(carried, 0);
  EXPECT_GT(refused, 0);
}

// A command line's connection string through the classic library's
// Connection, on a machine whose only SQL Server driver is FreeTDS (a child
// process, for a driver manager that has read no other odbcinst.ini) and on
// one that also has the vendor's driver, which is then preferred.
TEST(DriverManager, OpensAConnectionStringWithAHostilePasswordOnTheChosenDriverOnly) {
  const bool freetds_only = getenv(kFreeTdsOnly) != nullptr;
  if (!freetds_only) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter =
        "--gtest_filter=DriverManager."
        "OpensAConnectionStringWithAHostilePasswordOnTheChosenDriverOnly";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv(kFreeTdsOnly, "1", 1);
      execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1200 && (done = waitpid(child, &status, WNOHANG)) == 0; ++i) usleep(50000);
    if (done == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the FreeTDS-only run did not end within 60 s";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the FreeTDS-only run failed";
  }
  PrivateOdbc& setup = PrivateOdbc::Get();
  setup.TakeRecords();
  Connection conn;
  EXPECT_THROW(conn.Open("Provider=SQLOLEDB;Data Source=127.0.0.1,1433;User ID=u;"
                         "Password=\"x}DRIVER={" QEL_INTRUDER_PATH "\""),
               Error);
  const std::vector<Record> records = setup.TakeRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].library, "recorder");
  const auto pairs =
      fuzz::ReadOdbcString(records[0].text, freetds_only ? Reading::kFreeTds : Reading::kOdbc);
  ASSERT_TRUE(pairs);
  EXPECT_EQ(fuzz::ValueOf(*pairs, "PWD"), "x}DRIVER={" QEL_INTRUDER_PATH);
  EXPECT_EQ(fuzz::ValueOf(*pairs, "Driver"),
            freetds_only ? "FreeTDS" : "ODBC Driver 18 for SQL Server");
}

TEST(DriverManager, LoadsTheNamedDriverWhateverThePassedThroughValuesHold) {
  struct Case {
    std::string driver_pair;  // names the driver or the data source
    Reading reading;
  };
  const Case sources[] = {{"Driver={FreeTDS}", Reading::kFreeTds},
                          {"Driver={ODBC Driver 18 for SQL Server}", Reading::kOdbc},
                          {"Driver={Recorder}", Reading::kOdbc},
                          {"DSN=notes", Reading::kOdbc}};
  int carried = 0;
  for (const Case& source : sources) {
    for (const char* keyword : {"PWD", "UID", "Database", "APP"}) {
      for (const std::string& value : HostileValues()) {
        for (const bool given : {false, true}) {
          SCOPED_TRACE(source.driver_pair + ", " + keyword + "=" + value +
                       (given ? " (given apart)" : ""));
          // The value in the classic library's double quotes, doubled inside.
          std::string quoted = "\"";
          for (char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
          quoted += "\"";
          const bool apart = given && std::string(keyword) == "PWD";
          if (given && !apart) continue;
          const std::string text =
              source.driver_pair + ";Server=db01" +
              (apart ? std::string() : std::string(";") + keyword + "=" + quoted);
          std::optional<OdbcTarget> target;
          try {
            target = PassThroughTarget(text, "", apart ? value : "");
          } catch (const Error& e) {
            EXPECT_EQ(e.Number(), errc::kBadInitString);
            EXPECT_NE(e.Description().find(keyword), std::string::npos) << e.Description();
            EXPECT_EQ(e.Description().find(value), std::string::npos) << e.Description();
            continue;
          }
          ASSERT_TRUE(target);
          ++carried;
          const std::vector<ReadPair> pairs = ExpectRecorderGot(*target, source.reading);
          const bool dsn = source.driver_pair.rfind("DSN=", 0) == 0;
          EXPECT_EQ(Keywords(pairs), (std::set<std::string>{dsn ? "dsn" : "driver", "server",
                                                            fuzz::ToLowerAscii(keyword)}));
          EXPECT_EQ(fuzz::ValueOf(pairs, keyword), value);
        }
      }
    }
  }
  EXPECT_GT(carried, 0);
}

// The fuzzers' model of the driver manager's reading against the real one:
// for strings written by hand, not by the code under test, the driver the
// model says is loaded is the one loaded, and the string reaches it unchanged.
TEST(DriverManager, ReadsStringsAsTheFuzzersModelSays) {
  const std::map<std::string, std::string> library_of = {
      {"recorder", "recorder"},
      {"freetds", "recorder"},
      {"odbc driver 18 for sql server", "recorder"},
      {"intruder", "intruder"},
      {"sqlite3", "intruder"},
      {fuzz::ToLowerAscii(QEL_INTRUDER_PATH), "intruder"},
  };
  const std::string intruder = QEL_INTRUDER_PATH;
  const std::string texts[] = {
      "Driver={Recorder};PWD=x",
      "Driver={Recorder};PWD={x}DRIVER={Intruder}",
      "Driver={Recorder};PWD={x}DRIVER={" + intruder + "}",
      "PWD={x}DRIVER={" + intruder,
      "Driver={Recorder};PWD={x}}DRIVER={Intruder}}",
      "Driver={Recorder};PWD={x}}}DRIVER={Intruder}",
      "Driver={Recorder};PWD=x}DRIVER={Intruder}",
      "Driver={Recorder};PWD={x;}DRIVER=Intruder",
      "Driver={Recorder};Driver={Intruder}",
      "driver=Intruder;DRIVER=Recorder",
      "DSN=notes;Driver={Intruder}",
      "Driver={Recorder};DSN=notes;Driver={Intruder}",
      "Driver={Recorder};DSN=notes",
      "DSN=other;DSN=notes",
      "Driver = {Intruder};Driver={Recorder}",
      " ;\t;Driver={Recorder}",
      "Driver={Recorder};PWD=\xc5\xbd"
      "DRIVER={Intruder}",
      "Driver={Recorder};PWD={a\xc5\xbd"
      "DRIVER={Intruder}",
      "Driver={Recorder};PWD={a\xc5\xbd}DRIVER={Intruder}",
      "Driver={Recorder};PWD=a\xc4\xbb"
      "DRIVER={Intruder}",
      "Driver={Recorder};\xc5\x84RIVER={Intruder}",
      "Driver={Recorder};PWD=\xc4\x80;DRIVER={Intruder}",
      "Driver={Recorder};PWD=\xf0\x9f\x98\x80;DRIVER={Intruder}",
      "Driver={Recorder};PWD;DRIVER={Intruder}",
      "Driver={Recorder};PWD={unclosed;DRIVER={Intruder}",
      "Driver={Recorder};PWD={a}}}",
  };
  PrivateOdbc& setup = PrivateOdbc::Get();
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const fuzz::DriverManagerReading model = fuzz::ReadAsDriverManager(text);
    std::optional<std::string> expected;  // the library the model says is loaded
    if (const auto d = model.Value("DRIVER")) {
      const auto it = library_of.find(fuzz::ToLowerAscii(*d));
      if (it != library_of.end()) expected = it->second;
    } else if (model.Value("DSN") == "notes") {
      expected = "recorder";
    }
    setup.TakeRecords();
    std::u16string wide = Wide(text);
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)));
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc)));
    // The wide reading of the driver manager leaks the pair it skips when a
    // string names both a data source and a driver (its narrow reading, the
    // same rules, does not): such strings go the narrow way.
    const std::string lower = fuzz::ToLowerAscii(text);
    if (lower.find("dsn=") != std::string::npos && lower.find("driver=") != std::string::npos) {
      std::string narrow = text;
      SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(narrow.data()),
                       static_cast<SQLSMALLINT>(narrow.size()), nullptr, 0, nullptr,
                       SQL_DRIVER_NOPROMPT);
    } else {
      SQLDriverConnectW(dbc, nullptr, Sql(wide), static_cast<SQLSMALLINT>(wide.size()), nullptr, 0,
                        nullptr, SQL_DRIVER_NOPROMPT);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    const std::vector<Record> records = setup.TakeRecords();
    if (!expected) {
      EXPECT_TRUE(records.empty()) << "loaded " << records.front().library;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << "the model says " << *expected << " is loaded";
    EXPECT_EQ(records[0].library, *expected);
    EXPECT_EQ(records[0].text, text);
  }
}

// The fuzzers' seeds and findings (tests/fuzz/corpus), through the writers and
// the real driver manager.
TEST(DriverManager, LoadsTheChosenDriverForEveryInputOfTheFuzzersCorpora) {
  int through = 0;
  for (const char* fuzzer : {"pass_through_fuzzer", "ado_to_odbc_fuzzer"}) {
    const fs::path dir = fs::path(QEL_FUZZ_CORPUS) / fuzzer;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    for (const auto& entry : fs::directory_iterator(dir)) {
      SCOPED_TRACE(entry.path().string());
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream buffer;
      buffer << in.rdbuf();
      const std::string all = fuzz::WithoutPasswordMark(buffer.str());
      std::vector<std::pair<OdbcTarget, Reading>> targets;
      try {
        if (std::string(fuzzer) == "pass_through_fuzzer") {
          const std::size_t user_at = all.find('\x01');
          std::string user, password;
          if (user_at != std::string::npos) {
            const std::string rest = all.substr(user_at + 1);
            const std::size_t password_at = rest.find('\x01');
            user = rest.substr(0, password_at);
            if (password_at != std::string::npos) password = rest.substr(password_at + 1);
          }
          if (auto t = PassThroughTarget(all.substr(0, user_at), user, password)) {
            const Reading r =
                fuzz::SameKeyword(t->driver, "FreeTDS") ? Reading::kFreeTds : Reading::kOdbc;
            targets.emplace_back(*t, r);
          }
        } else {
          const ConnectionString cs = ConnectionString::Parse(all);
          for (const SqlServerDriver* d : {&kFreeTds, &kVendor18}) {
            try {
              targets.emplace_back(TranslateAdoToOdbc(cs, *d),
                                   d->is_freetds ? Reading::kFreeTds : Reading::kOdbc);
            } catch (const Error&) {
              // Refused: nothing reaches a driver.
            }
          }
        }
      } catch (const Error&) {
        continue;
      }
      for (const auto& [target, reading] : targets) {
        const bool dsn_elsewhere = !target.dsn.empty() && target.dsn != "notes";
        const bool other_driver =
            !target.driver.empty() && !fuzz::SameKeyword(target.driver, "FreeTDS") &&
            !fuzz::SameKeyword(target.driver, "ODBC Driver 18 for SQL Server") &&
            !fuzz::SameKeyword(target.driver, "Recorder");
        if (dsn_elsewhere || other_driver) {
          // A data source or driver of another kind: the model alone.
          const auto pairs = fuzz::ReadOdbcString(target.connection_string, reading);
          ASSERT_TRUE(pairs);
          EXPECT_TRUE(fuzz::DriverManagerAgrees(target.connection_string, *pairs));
          continue;
        }
        ++through;
        const std::vector<ReadPair> pairs = ExpectRecorderGot(target, reading);
        EXPECT_TRUE(fuzz::DriverManagerAgrees(target.connection_string, pairs));
      }
    }
  }
  EXPECT_GT(through, 0);
}

}  // namespace
}  // namespace qel::db::odbc
