#include "cli/json.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace qel::cli {

namespace {

// Members in the order written, not sorted by name.
using Json = nlohmann::ordered_json;

std::string Dump(const Json& json) {
  return json.dump(/*indent=*/-1, /*indent_char=*/' ', /*ensure_ascii=*/false,
                   Json::error_handler_t::replace);
}

}  // namespace

std::string JsonString(std::string_view text) { return Dump(Json(std::string(text))); }

struct JsonWriter::Document {
  Json root;
  // The open containers, innermost last. Each is an element of the one
  // before it, which gets no new element while it is open, so the pointers
  // stay valid.
  std::vector<Json*> open;
  std::string key;
  mutable std::string text;

  // Adds `value` to the innermost open container (under the pending key in
  // an object) or makes it the document; returns where it now lives.
  Json* Add(Json value) {
    if (open.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& container = *open.back();
    if (container.is_object()) {
      Json& member = container[key];
      member = std::move(value);
      return &member;
    }
    container.push_back(std::move(value));
    return &container.back();
  }
};

JsonWriter::JsonWriter() : doc_(std::make_unique<Document>()) {}
JsonWriter::~JsonWriter() = default;

JsonWriter& JsonWriter::Key(std::string_view key) {
  doc_->key = key;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  doc_->Add(Json(std::string(value)));
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value) {
  doc_->Add(Json(value));
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  doc_->Add(Json(value));
  return *this;
}

JsonWriter& JsonWriter::Null() {
  doc_->Add(Json(nullptr));
  return *this;
}

JsonWriter& JsonWriter::BeginObject() {
  doc_->open.push_back(doc_->Add(Json::object()));
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  doc_->open.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  doc_->open.push_back(doc_->Add(Json::array()));
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  doc_->open.pop_back();
  return *this;
}

const std::string& JsonWriter::text() const {
  doc_->text = Dump(doc_->root);
  return doc_->text;
}

}  // namespace qel::cli
