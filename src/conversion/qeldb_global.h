// Names of the tables and columns the conversion works on. Every table and
// column name in the conversion's statements and recordset operations is taken
// from here.
#pragma once

namespace qel::qeldbGlobal {

inline constexpr char kCurrentTable[] = "notes";
inline constexpr char kNewTable[] = "new_notes";
inline constexpr char kOldTable[] = "old_notes";
inline constexpr char kNoteID[] = "NoteID";
inline constexpr char kClassID[] = "ClassID";
inline constexpr char kTimeStamp[] = "Time_stamp";
inline constexpr char kNoteText[] = "NoteText";

}  // namespace qel::qeldbGlobal
