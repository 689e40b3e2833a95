// The data-access operations the program uses: Connection, Recordset, Field.
//
// These classes are engine-neutral handles. Connection::Open reads the
// connection string and hands the work to the provider it names (the embedded
// engine, or ODBC for real servers); every later operation is forwarded to that
// provider's objects (provider.h). All operations report failure by throwing
// db::Error with the number and description of whoever detected it, with the
// passwords of the connection string masked (secrets.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.h"
#include "db/run_lock.h"
#include "db/value.h"

namespace qel::db {

class ConnectionImpl;
class RecordsetImpl;
class Recordset;

// Numbers of the classic data-access library, kept so that callers read as
// they always have.
enum CursorTypeEnum : int {
  adOpenForwardOnly = 0,
  adOpenKeyset = 1,
  adOpenDynamic = 2,
  adOpenStatic = 3
};
enum LockTypeEnum : int {
  adLockReadOnly = 1,
  adLockPessimistic = 2,
  adLockOptimistic = 3,
  adLockBatchOptimistic = 4
};
enum CommandTypeEnum : int { adCmdUnspecified = -1 };
enum ConnectOptionEnum : int { adConnectUnspecified = -1 };
enum ExecuteOptionEnum : int { adExecuteNoRecords = 128 };
enum ConnectModeEnum : int { adModeUnknown = 0, adModeRead = 1 };

// Schema rowsets of Connection::OpenSchema, each with fixed columns (in this
// order; booleans are 0 or 1, of Field.Type adBoolean). The numbers are the
// classic library's; the columns are the part of its rowsets that matters
// here, led by the table's name so that the first criterion always names the
// table. The rowset of triggers is this library's own.
//   adSchemaTables           TABLE_NAME, TABLE_TYPE ("TABLE" or "VIEW")
//   adSchemaColumns          TABLE_NAME, COLUMN_NAME, ORDINAL_POSITION,
//                            COLUMN_HASDEFAULT, COLUMN_DEFAULT (the expression,
//                            or Null), IS_NULLABLE, DATA_TYPE (as Field.Type),
//                            TYPE_NAME (as declared), IS_IDENTITY (the engine
//                            fills it by itself)
//   adSchemaIndexes          TABLE_NAME, INDEX_NAME, PRIMARY_KEY, UNIQUE,
//                            ORDINAL_POSITION, COLUMN_NAME: a row per column
//                            of each index, those behind constraints included
//   adSchemaPrimaryKeys      TABLE_NAME, COLUMN_NAME, ORDINAL, PK_NAME
//   adSchemaCheckConstraints TABLE_NAME, CONSTRAINT_NAME, CHECK_CLAUSE
//   adSchemaForeignKeys      PK_TABLE_NAME, PK_COLUMN_NAME, FK_TABLE_NAME,
//                            FK_COLUMN_NAME, ORDINAL, FK_NAME: a row per column
//   adSchemaTablePrivileges  TABLE_NAME, GRANTOR, GRANTEE, PRIVILEGE_TYPE,
//                            IS_GRANTABLE
//   adSchemaTriggers         TABLE_NAME, TRIGGER_NAME
enum SchemaEnum : int {
  adSchemaColumns = 4,
  adSchemaCheckConstraints = 5,
  adSchemaIndexes = 12,
  adSchemaTablePrivileges = 14,
  adSchemaTables = 20,
  adSchemaForeignKeys = 27,
  adSchemaPrimaryKeys = 28,
  adSchemaTriggers = 0x10000,
};

// Field.Type values (DataTypeEnum).
enum DataTypeEnum : int {
  adSmallInt = 2,
  adInteger = 3,
  adSingle = 4,
  adDouble = 5,
  adBoolean = 11,
  adVariant = 12,
  adTinyInt = 16,
  adUnsignedTinyInt = 17,
  adBigInt = 20,
  adGUID = 72,
  adBinary = 128,
  adChar = 129,
  adWChar = 130,
  adNumeric = 131,
  adDBTimeStamp = 135,
  adVarChar = 200,
  adLongVarChar = 201,
  adVarWChar = 202,
  adLongVarWChar = 203,
  adVarBinary = 204,
  adLongVarBinary = 205,
};

// Kinds of column by Field.Type. Long columns are read and written in
// pieces; character columns hand out pieces of text, byte columns pieces of
// bytes.
constexpr bool IsLongType(int type) {
  return type == adLongVarWChar || type == adLongVarChar || type == adLongVarBinary;
}
constexpr bool IsCharacterType(int type) {
  return type == adLongVarWChar || type == adVarWChar || type == adWChar || type == adLongVarChar ||
         type == adVarChar || type == adChar;
}
constexpr bool IsByteType(int type) {
  return type == adLongVarBinary || type == adVarBinary || type == adBinary;
}

// An open session with one database. Not copyable; the owner keeps it for as
// long as recordsets opened on it are in use.
class Connection {
 public:
  Connection();
  // A connection already opened by a provider (for providers and tests that
  // wrap one another).
  explicit Connection(std::unique_ptr<ConnectionImpl> impl);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the database the connection string names. `user` and `password`,
  // when not empty, take the place of those keywords in the string.
  void Open(std::string_view connection_string, std::string_view user = {},
            std::string_view password = {}, int options = adConnectUnspecified);

  // The access the next Open asks for: adModeRead opens the database for
  // reading only, where the provider offers it (the embedded engine then
  // changes nothing of the file); adModeUnknown, the default, for anything.
  void SetMode(ConnectModeEnum mode) { mode_ = mode; }

  // Runs one statement; any rows it returns are discarded.
  void Execute(std::string_view command_text, int options = adExecuteNoRecords);

  // A transaction around the statements and stored rows that follow, until
  // CommitTrans stores them all or RollbackTrans gives them all up. One at a
  // time. Throws kNotSupported where the provider offers none.
  void BeginTrans();
  void CommitTrans();
  // CommitTrans, and a new transaction begun at once (adXactCommitRetaining).
  void CommitRetaining();
  void RollbackTrans();

  // A read-only recordset of schema rowset `schema` (SchemaEnum), from the
  // engine's own catalog. `criteria` restrict its columns in order (the
  // first, the table's name, is required; a Null criterion restricts
  // nothing); names compare case-insensitively. adSchemaForeignKeys takes the
  // table as its first criterion (keys that point at it) or its third (keys
  // of the table). Throws kNotSupported where the provider has no catalog.
  std::unique_ptr<Recordset> OpenSchema(SchemaEnum schema, const std::vector<Value>& criteria);

  // Predictions of what the engine does with the conversion's statements and
  // values, for a caller that must say so without running them:
  // whether a value read from this database is stored in a column of
  // `ado_type` (adInteger, adDouble) created as the conversion creates them,
  // rather than refused (out of the type's range, not a number, ...);
  bool StoresValue(int ado_type, const Value& value);
  // and whether the engine renames a view as it renames a table.
  bool RenamesViews();

  // The lock of one run at a time on the database (run_lock.h): taken for a
  // run of `kind`, without waiting, and held until the connection closes.
  RunLock LockRun(int kind);
  // Who holds it now, without taking it.
  RunLock RunInProgress();

  // Puts `wrap(provider's connection)` in its place, for a wrapper that
  // watches or changes what reaches the provider (ConnectionWrapper,
  // provider.h, passes on whatever it does not change); the connection's
  // secrets stay as they were. Throws kObjectClosed when not open.
  void Wrap(
      const std::function<std::unique_ptr<ConnectionImpl>(std::unique_ptr<ConnectionImpl>)>& wrap);

  bool IsOpen() const { return impl_ != nullptr; }
  ConnectionImpl& impl();  // throws kObjectClosed when not open

  using Secrets = std::shared_ptr<const std::vector<std::string>>;
  // The passwords that errors of this connection and its recordsets mask.
  const Secrets& secrets() const { return secrets_; }

 private:
  std::unique_ptr<ConnectionImpl> impl_;
  Secrets secrets_;
  ConnectModeEnum mode_ = adModeUnknown;
};

class Recordset;

// One column of a recordset's current row. A Field is a short-lived view
// fetched from Recordset::Fields for one use; it must not outlive the recordset.
class Field {
 public:
  int Type() const;
  Value GetValue() const;
  // Stores the current value of `source` (a field of another recordset).
  void SetValue(const Field& source);
  void SetValue(const Value& value);
  // Next piece of a long value: at most `length` bytes (byte columns) or
  // characters (character columns); Null once nothing is left.
  Value GetChunk(long length);
  // Appends `piece` after the earlier pieces of the row being built.
  void AppendChunk(const Value& piece);

 private:
  friend class Recordset;
  Field(RecordsetImpl* rs, int index, const std::vector<std::string>* secrets)
      : rs_(rs), index_(index), secrets_(secrets) {}
  RecordsetImpl* rs_;
  int index_;
  const std::vector<std::string>* secrets_;
};

// A cursor on one table, for reading rows in the table's order or for adding
// rows to it. Released without Close, it gives up whatever it holds; a row
// begun with AddNew and not yet stored is then discarded.
class Recordset {
 public:
  Recordset();
  ~Recordset();
  Recordset(const Recordset&) = delete;
  Recordset& operator=(const Recordset&) = delete;

  void Open(std::string_view source, Connection& active_connection, int cursor_type, int lock_type,
            int options = adCmdUnspecified);
  bool Eof() const;  // true past the last row; at once on an empty table
  void MoveNext();
  void Close();
  void AddNew();
  // Stores the row begun with AddNew; opened with adLockBatchOptimistic the
  // provider may instead keep it for UpdateBatch.
  void Update();
  // Sends every row kept since the last UpdateBatch, in order; after a
  // failure none of them is kept. Rows not sent when the recordset is
  // closed or released are given up.
  void UpdateBatch();
  // Looks up a column by name, case-insensitively.
  Field Fields(std::string_view name);

 private:
  friend class Connection;
  RecordsetImpl& impl() const;  // throws kObjectClosed when not open
  std::unique_ptr<RecordsetImpl> impl_;
  Connection::Secrets secrets_;  // those of the active connection
};

}  // namespace qel::db
