// Shared test helpers: a temporary directory, a window system that records
// what it is asked to show, and read-only inspection of SQLite files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conversion/window_system.h"
#include "db/value.h"

namespace qel::test {

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Every entry of `dir` with its bytes (none for a directory).
std::map<std::string, std::string> Files(const std::filesystem::path& dir);

// Runs `sql` on the SQLite file `path` (created when missing), failing the
// test on an error; a lock of another connection is waited for up to 30 s.
void RunSql(const std::string& path, const std::string& sql);

// The connection string of the embedded engine for `path`.
std::string SqliteConnectionString(const std::string& path);

// Records message boxes; EndProgram throws EndProgramCalled.
struct EndProgramCalled {};
class RecordingWindowSystem : public WindowSystem {
 public:
  void MsgBox(const std::string& text, int style) override { boxes.emplace_back(text, style); }
  void DoEvents() override { ++do_events; }
  [[noreturn]] void EndProgram() override { throw EndProgramCalled{}; }

  std::vector<std::pair<std::string, int>> boxes;
  int do_events = 0;
};

// Read-only views of a SQLite file, opened afresh for each question.
struct Inspect {
  explicit Inspect(std::string path) : path(std::move(path)) {}
  std::vector<std::string> Tables() const;                           // sorted
  std::vector<std::string> Indexes(const std::string& table) const;  // logical names, sorted
  std::int64_t Count(const std::string& table) const;
  std::string DeclaredType(const std::string& table, const std::string& column) const;
  // One column of every row, in the order of the row key, as db::Value
  // (Text, Binary, ...).
  std::vector<db::Value> Column(const std::string& table, const std::string& column) const;
  // Every declared column of `table` (in the declared order), each as Column
  // gives it.
  std::vector<std::vector<db::Value>> Columns(const std::string& table) const;
  // The ORDER BY list of the row key: the rowid under the first of its names
  // that no declared column hides, or the primary key of a table without one.
  std::string RowOrder(const std::string& table) const;
  std::string path;
};

}  // namespace qel::test

#include <memory>

#include "db/adodb.h"
#include "db/provider.h"

namespace qel::test {

// Wraps a real provider connection: records every statement it is asked to
// run and refuses, with the given error, the first statement that starts with
// `refuse_prefix` (none when empty), as a server would.
class RefusingConnection : public db::ConnectionWrapper {
 public:
  struct Shared {
    std::vector<std::string> statements;
    std::string refuse_prefix;
    db::Error refusal{0, ""};
  };
  RefusingConnection(std::unique_ptr<db::ConnectionImpl> inner, std::shared_ptr<Shared> shared)
      : ConnectionWrapper(std::move(inner)), shared_(std::move(shared)) {}

  void Execute(std::string_view sql) override {
    shared_->statements.emplace_back(sql);
    if (!shared_->refuse_prefix.empty() &&
        sql.substr(0, shared_->refuse_prefix.size()) == shared_->refuse_prefix) {
      throw shared_->refusal;
    }
    target().Execute(sql);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// One call of the conversion service on `conn`, its message boxes going to
// `window` and its status texts appended to `statuses`. Errors propagate.
std::int32_t ConvertOnce(db::Connection& conn, RecordingWindowSystem& window,
                         std::vector<std::string>& statuses);
// The same on a connection opened from `connection_string`.
std::int32_t ConvertOnce(const std::string& connection_string, RecordingWindowSystem& window,
                         std::vector<std::string>& statuses);

// A connection to the SQLite file `path` through RefusingConnection.
std::unique_ptr<db::Connection> OpenRefusing(const std::string& path,
                                             std::shared_ptr<RefusingConnection::Shared> shared);

}  // namespace qel::test
