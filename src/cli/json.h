// One JSON object at a time, for the --json summaries of check and verify,
// written by nlohmann::json. Strings are taken as UTF-8; a byte sequence that
// is not valid UTF-8 is written as U+FFFD (one for each maximal invalid
// sequence), so that the output is always valid JSON and never an error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qel::cli {

// `text` as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

// Builds an object member by member; nested objects and arrays are written
// with Begin/End calls. Members keep the order in which they were written.
class JsonWriter {
 public:
  JsonWriter();
  ~JsonWriter();
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();

  // The document written so far, on one line.
  const std::string& text() const;

 private:
  struct Document;
  std::unique_ptr<Document> doc_;
};

}  // namespace qel::cli
