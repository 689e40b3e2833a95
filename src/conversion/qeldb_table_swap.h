// The table swap of a conversion whose copy is complete: the two renames and
// the three indexes, each only while no earlier one has failed, the first
// failure told in a warning box. Run by the conversion service after its
// copy, and by the headless program after a copy that it resumed.
#pragma once

#include <cstdint>

#include "conversion/window_system.h"
#include "db/adodb.h"

namespace qel {

// Returns the failure flag: 0 when all five statements succeeded, -1 after
// the first that failed (its box shown, the later ones not sent). Never
// throws. `first_step` (0 to 4) skips the steps before it, for a swap that
// was cut short after them.
std::int32_t SwapTablesAndIndex(db::Connection& oConnection, WindowSystem& window_system,
                                int first_step = 0);

// The step that renames new_notes to notes, and the first index's step (the
// indexes on NoteID, ClassID and Time_stamp follow in that order).
inline constexpr int kRenameNewStep = 1;
inline constexpr int kFirstIndexStep = 2;

}  // namespace qel
