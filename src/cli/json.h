// A small writer of one JSON object, for the --json summaries of check and
// verify. Strings are taken as UTF-8; bytes that are not valid UTF-8 are
// written as U+FFFD, so that the output is always valid JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

// `text` as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

// Builds an object member by member; nested objects and arrays are written
// with Begin/End calls. Commas are placed by the writer.
class JsonWriter {
 public:
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();

  const std::string& text() const { return out_; }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

}  // namespace qel::cli
