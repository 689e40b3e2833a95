/*
 * Forwards each data-access operation to the provider object behind the handle and filters the
 * errors that come back. The lookup of that object normally happens inside the callable given to
 * Masking, so the error for a closed handle takes the same path as one from the provider.
 * Connection::Open builds the list of secrets; recordsets share ownership of it, while a Field
 * only borrows raw pointers to the list and to the provider's recordset. A handle must therefore
 * be opened first, and its Fields dropped before it is closed.
 */
#include "db/adodb.h"

#include "db/connection_string.h"
#include "db/provider.h"
#include "db/schema.h"
#include "db/secrets.h"
#include "db/stored_rows.h"

namespace qel::db {

namespace {

[[noreturn]] void ThrowClosed() {
  throw Error(errc::kObjectClosed, "Operation is not allowed when the object is closed.");
}

// Runs `operation`; an error leaves with `secrets` masked in its description.
template <typename Operation>
auto Masking(const std::vector<std::string>* secrets, Operation&& operation)
    -> decltype(operation()) {
  // Only Error is caught; other exceptions, such as std::bad_alloc, pass through unchanged.
  try {
    return operation();
  } catch (const Error& e) {
    // An error that holds no secret travels as it is, whatever its type.
    if (secrets == nullptr || secrets->empty()) throw;
    Error masked = Masked(e, *secrets);
    // Masked yields a plain Error, so throwing it loses a derived type. Comparing the descriptions
    // limits that loss to errors whose text really changed.
    if (masked.Description() == e.Description()) throw;
    throw masked;
  }
}

}  // namespace

Connection::Connection() = default;
// No secrets are set here, so Masking gets a null list and rethrows errors as they came.
Connection::Connection(std::unique_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

void Connection::Open(std::string_view connection_string, std::string_view user,
                      std::string_view password, int /*options*/) {
  // The old session ends before the new one is tried: if opening fails, the connection is closed,
  // not still on the previous database.
  impl_.reset();
  std::vector<std::string> secrets = SecretsOf(connection_string);
  if (!password.empty()) secrets.emplace_back(password);
  // A new list replaces the old one instead of changing it, because recordsets opened earlier may
  // still share the old one.
  secrets_ = std::make_shared<const std::vector<std::string>>(std::move(secrets));
  impl_ = Masking(secrets_.get(), [&] {
    return OpenConnection(connection_string, user, password, mode_ == adModeRead);
  });
}

void Connection::Wrap(
    const std::function<std::unique_ptr<ConnectionImpl>(std::unique_ptr<ConnectionImpl>)>& wrap) {
  if (!impl_) ThrowClosed();
  // impl_ is null while `wrap` runs, so a `wrap` that throws or returns null leaves the connection
  // closed.
  impl_ = wrap(std::move(impl_));
}

ConnectionImpl& Connection::impl() {
  if (!impl_) ThrowClosed();
  return *impl_;
}

std::unique_ptr<Recordset> Connection::OpenSchema(SchemaEnum schema,
                                                  const std::vector<Value>& criteria) {
  auto rs = std::make_unique<Recordset>();
  // Later errors of the returned recordset are masked through its own share of the list.
  rs->secrets_ = secrets_;
  rs->impl_ = Masking(secrets_.get(), [&] {
    SchemaColumns(schema);  // an unknown rowset fails before the provider is asked
    return SchemaRecordset(schema, impl().SchemaRows(schema, SchemaTable(schema, criteria)),
                           criteria);
  });
  return rs;
}

std::optional<std::vector<int>> ReadStoredRows(Connection& conn, std::string_view table,
                                               const std::vector<std::string>& columns,
                                               const StoredRow& row) {
  return Masking(conn.secrets().get(),
                 [&] { return conn.impl().ReadStoredRows(table, columns, row); });
}

bool Connection::StoresValue(int ado_type, const Value& value) {
  return Masking(secrets_.get(), [&] { return impl().StoresValue(ado_type, value); });
}

bool Connection::RenamesViews() {
  return Masking(secrets_.get(), [&] { return impl().RenamesViews(); });
}

RunLock Connection::LockRun(int kind) {
  return Masking(secrets_.get(), [&] { return impl().LockRun(kind); });
}

RunLock Connection::RunInProgress() {
  return Masking(secrets_.get(), [&] { return impl().RunInProgress(); });
}

void Connection::Execute(std::string_view command_text, int /*options*/) {
  Masking(secrets_.get(), [&] { impl().Execute(command_text); });
}

void Connection::BeginTrans() {
  Masking(secrets_.get(), [&] { impl().BeginTrans(); });
}
void Connection::CommitTrans() {
  Masking(secrets_.get(), [&] { impl().CommitTrans(); });
}
void Connection::CommitRetaining() {
  Masking(secrets_.get(), [&] { impl().CommitRetaining(); });
}
void Connection::RollbackTrans() {
  Masking(secrets_.get(), [&] { impl().RollbackTrans(); });
}

Recordset::Recordset() = default;
Recordset::~Recordset() = default;

RecordsetImpl& Recordset::impl() const {
  if (!impl_) ThrowClosed();
  return *impl_;
}

void Recordset::Open(std::string_view source, Connection& active_connection, int cursor_type,
                     int lock_type, int /*options*/) {
  // A failed Open leaves impl_ null, so it can be tried again; an open recordset must be closed
  // first.
  if (impl_) {
    throw Error(3705, "Operation is not allowed when the object is open.");
  }
  secrets_ = active_connection.secrets();
  impl_ = Masking(secrets_.get(), [&] {
    return active_connection.impl().OpenRecordset(source, cursor_type, lock_type);
  });
}

bool Recordset::Eof() const {
  return Masking(secrets_.get(), [&] { return impl().Eof(); });
}
void Recordset::MoveNext() {
  Masking(secrets_.get(), [&] { impl().MoveNext(); });
}
void Recordset::AddNew() {
  Masking(secrets_.get(), [&] { impl().AddNew(); });
}
void Recordset::Update() {
  Masking(secrets_.get(), [&] { impl().Update(); });
}
void Recordset::UpdateBatch() {
  Masking(secrets_.get(), [&] { impl().UpdateBatch(); });
}

void Recordset::Close() {
  Masking(secrets_.get(), [&] { impl().Close(); });
  // Reached only if the provider's Close succeeds; after a failure the recordset still counts as
  // open. Once reset, Fields fetched earlier point at a destroyed object, and a second Close
  // throws kObjectClosed.
  impl_.reset();
}

Field Recordset::Fields(std::string_view name) {
  return Masking(secrets_.get(), [&] {
    RecordsetImpl& rs = impl();
    // The name is resolved once, here; the Field then works by index.
    return Field(&rs, rs.FieldIndex(name), secrets_.get());
  });
}

int Field::Type() const {
  return Masking(secrets_, [&] { return rs_->FieldType(index_); });
}
Value Field::GetValue() const {
  return Masking(secrets_, [&] { return rs_->GetValue(index_); });
}
// Reads the whole value into memory before storing it; a failed read is masked with the source's
// secrets, a failed store with this field's.
void Field::SetValue(const Field& source) { SetValue(source.GetValue()); }
void Field::SetValue(const Value& value) {
  Masking(secrets_, [&] { rs_->SetValue(index_, value); });
}
// The Field keeps no read position of its own; progress through the value lives in the provider's
// recordset.
Value Field::GetChunk(long length) {
  return Masking(secrets_, [&] { return rs_->GetChunk(index_, length); });
}
void Field::AppendChunk(const Value& piece) {
  Masking(secrets_, [&] { rs_->AppendChunk(index_, piece); });
}

}  // namespace qel::db
