// The reverse capture of convert --online --revertible: after the cut-over,
// the converted notes records every row written into a change table of its
// own, so that revert can carry those rows back into old_notes. The names,
// and each engine's statements that create and remove it.
#pragma once

#include <string>
#include <vector>

#include "engine/streamer_statements.h"

namespace qel::engine {

// The change table (Seq and NoteID, as the online run's), its three
// triggers on the converted notes, and a table of one row that says when
// the window opened and which columns notes had then.
inline constexpr char kRevertChangeTable[] = "qel_notes_revert_changes";
inline constexpr char kRevertWindowTable[] = "qel_notes_revert_window";
inline constexpr const char* kRevertTriggers[] = {
    "qel_notes_revert_insert", "qel_notes_revert_update", "qel_notes_revert_delete"};
// The name the text table takes once revert has put the byte table back.
inline constexpr char kRevertedTable[] = "reverted_notes";

// The statements that create the reverse capture on notes: the change
// table (its NoteID of `note_id_type`, "" for none), the triggers, the
// window table and its row (`since`: the time, UTC; `columns`: the columns
// of notes, in order, separated by commas).
std::vector<std::string> ReverseCaptureStatements(OnlineEngine engine,
                                                  const std::string& note_id_type,
                                                  const std::string& since,
                                                  const std::string& columns);

// The statements that remove what of the reverse capture is there: one for
// each of `triggers`, then the change table and the window table when
// `change_table` and `window_table`.
std::vector<std::string> RemoveReverseCapture(const std::vector<std::string>& triggers,
                                              bool change_table, bool window_table);

// Begins the swap back's transaction and takes the lock that holds
// writers off notes until its end (as the cut-over's lock; on the server
// the first DROP TRIGGER of the reverse capture takes it).
std::vector<std::string> ReverseLock(OnlineEngine engine, long timeout_ms);

// Sent once before the first swap-back attempt, as a transaction of its
// own that is always rolled back: the test server's first sp_rename in a
// session is slow (OnlineStatements::warm_up). Empty where none is needed.
std::vector<std::string> ReverseWarmUp(OnlineEngine engine);

// Drops the index `name` of `table`.
std::string DropIndexStatement(OnlineEngine engine, const std::string& name, const char* table);

}  // namespace qel::engine
