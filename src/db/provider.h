// The interface every database provider implements behind Connection,
// Recordset and Field (adodb.h). A provider keeps all of its engine's details
// (statements, cursors, encodings) to itself; callers see only these
// operations and db::Error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection_string.h"
#include "db/error.h"
#include "db/run_lock.h"
#include "db/value.h"

namespace qel::db {

class RecordsetImpl {
 public:
  virtual ~RecordsetImpl() = default;

  virtual bool Eof() = 0;
  virtual void MoveNext() = 0;
  virtual void Close() = 0;
  virtual void AddNew() = 0;
  virtual void Update() = 0;
  // Opened with adLockBatchOptimistic, a recordset may keep the rows that
  // Update ends and send them all at UpdateBatch (adodb.h). A provider that
  // stores each row at its Update has nothing left to send: the default.
  virtual void UpdateBatch() {}

  // Column by name, case-insensitively; throws kItemNotFound.
  virtual int FieldIndex(std::string_view name) = 0;
  virtual int FieldType(int index) = 0;
  virtual Value GetValue(int index) = 0;
  virtual void SetValue(int index, const Value& value) = 0;
  virtual Value GetChunk(int index, long length) = 0;
  virtual void AppendChunk(int index, const Value& piece) = 0;
};

class ConnectionImpl {
 public:
  virtual ~ConnectionImpl() = default;

  virtual void Execute(std::string_view command_text) = 0;
  virtual std::unique_ptr<RecordsetImpl> OpenRecordset(std::string_view source, int cursor_type,
                                                       int lock_type) = 0;

  // Connection::BeginTrans, CommitTrans and RollbackTrans (adodb.h). By
  // default: kNotSupported. A retaining commit begins the next transaction
  // at once (the classic library's adXactCommitRetaining); by default a
  // commit and a BeginTrans, a server may send both with one request.
  virtual void BeginTrans() { NoTransactions(); }
  virtual void CommitTrans() { NoTransactions(); }
  virtual void CommitRetaining() {
    CommitTrans();
    BeginTrans();
  }
  virtual void RollbackTrans() { NoTransactions(); }

  // The rows of schema rowset `schema` (SchemaEnum, adodb.h) that concern
  // `table` (any case), each with the rowset's columns in their order; for
  // adSchemaForeignKeys, the keys of `table` and the keys that point at it.
  // No rows where the engine has no such thing. Connection::OpenSchema
  // applies the caller's criteria. By default: kNotSupported.
  virtual std::vector<std::vector<Value>> SchemaRows(int schema, std::string_view table);

  // Connection::StoresValue and Connection::RenamesViews (adodb.h). By
  // default the answers of an engine that holds every column to its type and
  // renames any object.
  virtual bool StoresValue(int ado_type, const Value& value);
  virtual bool RenamesViews() { return true; }

  // Stops the statement that runs now (a wait on a lock that another session
  // holds among others), from any thread: it then fails with an error. The
  // one call of the interface that another thread may make while the
  // connection is in use. By default nothing: the statement runs its course.
  virtual void Cancel() {}

  // The lock of one run at a time (run_lock.h), taken for a run of `kind`
  // without waiting and held until the connection closes; the holder when
  // another connection has it. By default kNone: the engine has no such lock.
  virtual RunLock LockRun(int kind) {
    (void)kind;
    RunLock none;
    none.why_none = "the provider offers no lock of one run at a time";
    return none;
  }
  // Who holds that lock now, without taking it: kHeld with the holder, kTaken
  // when no other connection holds it, kNone as above.
  virtual RunLock RunInProgress() { return LockRun(0); }

  // The longest that a request of this connection waits for the server to
  // answer, in seconds (0: no limit, the default), for the requests made from
  // now on and for the statements already prepared; a request that gets no
  // answer in that time fails with the driver's timeout error. Through
  // FreeTDS the time counts from the last bytes the server sent, so a long
  // statement that sends nothing until it ends (CREATE INDEX on a big
  // table) needs a limit above its own time. By default (an engine without
  // a server) nothing.
  virtual void SetServerTimeout(int seconds) { (void)seconds; }

  // ReadStoredRows (stored_rows.h): every row of `table` read by one
  // statement, each row's values of `columns` together, with no row key.
  // Returns the columns' Field.Type numbers, or nullopt where the provider
  // offers no such reading (the default).
  virtual std::optional<std::vector<int>> ReadStoredRows(
      std::string_view table, const std::vector<std::string>& columns,
      const std::function<void(const std::vector<Value>&)>& row) {
    (void)table, (void)columns, (void)row;
    return std::nullopt;
  }

 private:
  [[noreturn]] static void NoTransactions() {
    throw Error(errc::kNotSupported, "The provider offers no transactions.");
  }
};

// Forwarding bases for wrappers: every call goes to the target, so that a
// wrapper (an interruptible connection, a watch on the phases, a recorder of
// statements) overrides only what it changes, and a call added to the
// interface above reaches the provider through every wrapper unchanged.
class RecordsetWrapper : public RecordsetImpl {
 public:
  explicit RecordsetWrapper(std::unique_ptr<RecordsetImpl> target) : target_(std::move(target)) {}

  bool Eof() override { return target_->Eof(); }
  void MoveNext() override { target_->MoveNext(); }
  void Close() override { target_->Close(); }
  void AddNew() override { target_->AddNew(); }
  void Update() override { target_->Update(); }
  void UpdateBatch() override { target_->UpdateBatch(); }
  int FieldIndex(std::string_view name) override { return target_->FieldIndex(name); }
  int FieldType(int index) override { return target_->FieldType(index); }
  Value GetValue(int index) override { return target_->GetValue(index); }
  void SetValue(int index, const Value& value) override { target_->SetValue(index, value); }
  Value GetChunk(int index, long length) override { return target_->GetChunk(index, length); }
  void AppendChunk(int index, const Value& piece) override { target_->AppendChunk(index, piece); }

 protected:
  RecordsetImpl& target() { return *target_; }

 private:
  std::unique_ptr<RecordsetImpl> target_;
};

class ConnectionWrapper : public ConnectionImpl {
 public:
  explicit ConnectionWrapper(std::unique_ptr<ConnectionImpl> target) : target_(std::move(target)) {}

  void Execute(std::string_view command_text) override { target_->Execute(command_text); }
  std::unique_ptr<RecordsetImpl> OpenRecordset(std::string_view source, int cursor_type,
                                               int lock_type) override {
    return target_->OpenRecordset(source, cursor_type, lock_type);
  }
  void BeginTrans() override { target_->BeginTrans(); }
  void CommitTrans() override { target_->CommitTrans(); }
  void CommitRetaining() override { target_->CommitRetaining(); }
  void RollbackTrans() override { target_->RollbackTrans(); }
  std::vector<std::vector<Value>> SchemaRows(int schema, std::string_view table) override {
    return target_->SchemaRows(schema, table);
  }
  bool StoresValue(int ado_type, const Value& value) override {
    return target_->StoresValue(ado_type, value);
  }
  bool RenamesViews() override { return target_->RenamesViews(); }
  void Cancel() override { target_->Cancel(); }
  void SetServerTimeout(int seconds) override { target_->SetServerTimeout(seconds); }
  std::optional<std::vector<int>> ReadStoredRows(
      std::string_view table, const std::vector<std::string>& columns,
      const std::function<void(const std::vector<Value>&)>& row) override {
    return target_->ReadStoredRows(table, columns, row);
  }
  RunLock LockRun(int kind) override { return target_->LockRun(kind); }
  RunLock RunInProgress() override { return target_->RunInProgress(); }

 protected:
  ConnectionImpl& target() { return *target_; }

 private:
  std::unique_ptr<ConnectionImpl> target_;
};

// An open that may wait (on a lock another session holds, on a server) can
// be cut short from another thread: a provider marks its connection with an
// OpenInProgress from the moment the connection can be cancelled until its
// open returns, and CancelOpens() cancels it (ConnectionImpl::Cancel), the
// open then failing with the provider's error. CancelOpens is for good: an
// open marked later is cancelled at once. Nothing calls it but a program
// that is being stopped.
class OpenInProgress {
 public:
  explicit OpenInProgress(ConnectionImpl& connection);
  ~OpenInProgress();
  OpenInProgress(const OpenInProgress&) = delete;
  OpenInProgress& operator=(const OpenInProgress&) = delete;

 private:
  ConnectionImpl& connection_;
};
void CancelOpens();

// Opens a connection with the provider that `cs` names. Each provider's
// source file adds its case here (providers.cpp).
std::unique_ptr<ConnectionImpl> OpenProvider(const ConnectionString& cs);

// Opens a connection from the connection string as typed, `user` and
// `password` (when not empty) taking the place of those keywords: ODBC strings
// go to the ODBC provider, anything else is parsed and handed to OpenProvider,
// with Mode=Read when `read_only`.
std::unique_ptr<ConnectionImpl> OpenConnection(std::string_view text, std::string_view user,
                                               std::string_view password, bool read_only = false);

}  // namespace qel::db
