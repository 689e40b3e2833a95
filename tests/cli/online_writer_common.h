// What the two online writers (online_writer on the embedded engine,
// online_writer_tds on the T-SQL server) share: a row as the writer keeps
// it, the bodies it writes, and the record's row lines.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>

namespace qel::test::online_writer {

struct Row {
  std::int64_t class_id = 0;
  double time_stamp = 0;
  std::optional<std::string> body;  // bytes
};

inline bool Exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

// Bytes that read as whole UTF-16LE: ASCII, accents and CJK, no surrogates.
inline std::string Body(std::mt19937& random) {
  std::string bytes;
  const int chars = std::uniform_int_distribution<int>(0, 40)(random);
  for (int i = 0; i < chars; ++i) {
    const int kind = std::uniform_int_distribution<int>(0, 9)(random);
    const unsigned c = kind < 7   ? std::uniform_int_distribution<unsigned>(0x20, 0x7e)(random)
                       : kind < 9 ? std::uniform_int_distribution<unsigned>(0xc0, 0xff)(random)
                                  : std::uniform_int_distribution<unsigned>(0x4e00, 0x9fff)(random);
    bytes += static_cast<char>(c & 0xff);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

// One line per row: "NoteID ClassID Time_stamp BODY" (BODY hex, "." when
// empty, "-" for NULL).
inline void Print(std::FILE* f, const std::map<std::int64_t, Row>& rows) {
  for (const auto& [id, r] : rows) {
    std::string hex = r.body ? (r.body->empty() ? "." : "") : "-";
    if (r.body) {
      for (const unsigned char c : *r.body) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
      }
    }
    std::fprintf(f, "%lld %lld %.17g %s\n", static_cast<long long>(id),
                 static_cast<long long>(r.class_id), r.time_stamp, hex.c_str());
  }
}

}  // namespace qel::test::online_writer
