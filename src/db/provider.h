// The interface every database provider implements behind Connection,
// Recordset and Field (adodb.h). A provider keeps all of its engine's details
// (statements, cursors, encodings) to itself; callers see only these
// operations and db::Error.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "db/connection_string.h"
#include "db/error.h"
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
};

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
