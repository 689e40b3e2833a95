#include "db/adodb.h"

#include "db/connection_string.h"
#include "db/provider.h"

namespace qel::db {

namespace {
[[noreturn]] void ThrowClosed() {
  throw Error(errc::kObjectClosed, "Operation is not allowed when the object is closed.");
}
}  // namespace

Connection::Connection() = default;
Connection::Connection(std::unique_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

void Connection::Open(std::string_view connection_string, std::string_view user,
                      std::string_view password, int /*options*/) {
  impl_.reset();
  impl_ = OpenConnection(connection_string, user, password);
}

ConnectionImpl& Connection::impl() {
  if (!impl_) ThrowClosed();
  return *impl_;
}

void Connection::Execute(std::string_view command_text, int /*options*/) {
  impl().Execute(command_text);
}

Recordset::Recordset() = default;
Recordset::~Recordset() = default;

RecordsetImpl& Recordset::impl() const {
  if (!impl_) ThrowClosed();
  return *impl_;
}

void Recordset::Open(std::string_view source, Connection& active_connection, int cursor_type,
                     int lock_type, int /*options*/) {
  if (impl_) {
    throw Error(3705, "Operation is not allowed when the object is open.");
  }
  impl_ = active_connection.impl().OpenRecordset(source, cursor_type, lock_type);
}

bool Recordset::Eof() const { return impl().Eof(); }
void Recordset::MoveNext() { impl().MoveNext(); }
void Recordset::AddNew() { impl().AddNew(); }
void Recordset::Update() { impl().Update(); }

void Recordset::Close() {
  impl().Close();
  impl_.reset();
}

Field Recordset::Fields(std::string_view name) {
  RecordsetImpl& rs = impl();
  return Field(&rs, rs.FieldIndex(name));
}

int Field::Type() const { return rs_->FieldType(index_); }
Value Field::GetValue() const { return rs_->GetValue(index_); }
void Field::SetValue(const Field& source) { rs_->SetValue(index_, source.GetValue()); }
void Field::SetValue(const Value& value) { rs_->SetValue(index_, value); }
Value Field::GetChunk(long length) { return rs_->GetChunk(index_, length); }
void Field::AppendChunk(const Value& piece) { rs_->AppendChunk(index_, piece); }

}  // namespace qel::db
