// The row-for-row comparison of the online tests: notes as read afterwards
// against the writer's record of what every row must hold (NoteID to the
// row's text as the writer writes it).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace qel::test {

// Each difference is a failure (the first five named), and so is a row of
// notes the record lacks.
inline void ExpectSameRows(const std::map<std::int64_t, std::string>& notes,
                           const std::map<std::int64_t, std::string>& record) {
  EXPECT_EQ(notes.size(), record.size());
  std::int64_t different = 0;
  for (const auto& [id, row] : record) {
    const auto it = notes.find(id);
    if (it == notes.end() || it->second != row) {
      if (++different <= 5) {
        ADD_FAILURE() << "NoteID " << id << ": notes holds "
                      << (it == notes.end() ? "nothing" : it->second) << ", the writer wrote "
                      << row;
      }
    }
  }
  EXPECT_EQ(different, 0);
}

}  // namespace qel::test
