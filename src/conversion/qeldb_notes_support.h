// qeldbNotesSupport: converts column NoteText of table notes from a byte
// column into a wide-text column, in place.
//
// ConvertRecordsetToText copies every row into a new table whose NoteText is
// NTEXT, puts the new table in the place of the old one by two renames, and
// indexes it. The unconverted table stays as old_notes. Progress is reported
// through the Status event; failed statements are reported in the service's
// own message boxes and through the returned result.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "conversion/window_system.h"
#include "db/adodb.h"

namespace qel {

class qeldbNotesSupport {
 public:
  using StatusHandler = std::function<void(const std::string& strMessage)>;

  explicit qeldbNotesSupport(WindowSystem& window_system) : window_system_(window_system) {}

  // Subscribes the one receiver of the Status event (replacing any earlier).
  // The handler runs synchronously; whatever it throws ends the conversion.
  void OnStatus(StatusHandler handler) { status_ = std::move(handler); }

  // Returns 1 when NoteText is already wide text, 0 when every row was copied
  // and both renames and all three indexes succeeded, -1 when the new table
  // could not be created or a rename or an index failed. Throws db::Error when
  // opening notes, reading its type, or copying a row fails.
  std::int32_t ConvertRecordsetToText(db::Connection& oConnection);

  static constexpr long kChunkSize = 8192;
  static constexpr std::int32_t kProgressEvery = 250;

  // Where the row counter starts: 0 unless set. The counter stops at
  // 2147483647 with an overflow error; a test starts it near that limit to
  // reach it with a few rows.
  void StartRowCounterAt(std::int32_t start) { row_counter_start_ = start; }

 private:
  void RaiseStatus(const std::string& strMessage) {
    if (status_) status_(strMessage);
  }

  WindowSystem& window_system_;
  StatusHandler status_;
  std::int32_t row_counter_start_ = 0;
};

}  // namespace qel
