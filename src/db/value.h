// Value: one column value as the data-access layer moves it, or Null.
//
// Whole numbers travel as Integer, floating point as Real, character data as
// Text (UTF-8) and byte strings as Binary. A piece read with GetChunk is a
// Value too: Binary for byte columns, Text for character columns, Null when
// nothing of the value is left.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qel::db {

using Bytes = std::vector<unsigned char>;

class Value {
 public:
  enum class Kind { kNull, kInteger, kReal, kText, kBinary };

  Value() = default;
  static Value Integer(std::int64_t v) { return Value(Data(std::in_place_index<1>, v)); }
  static Value Real(double v) { return Value(Data(std::in_place_index<2>, v)); }
  static Value Text(std::string v) { return Value(Data(std::in_place_index<3>, std::move(v))); }
  static Value Binary(Bytes v) { return Value(Data(std::in_place_index<4>, std::move(v))); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }

  // Accessors for the kind the value holds; asking for another kind is a bug.
  std::int64_t AsInteger() const { return std::get<1>(data_); }
  double AsReal() const { return std::get<2>(data_); }
  const std::string& AsText() const { return std::get<3>(data_); }
  const Bytes& AsBinary() const { return std::get<4>(data_); }

  bool operator==(const Value&) const = default;

 private:
  using Data = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;
  explicit Value(Data d) : data_(std::move(d)) {}
  Data data_;
};

}  // namespace qel::db
