// The tables and triggers of the conversion and of the capture of convert
// --online, as the tests list them ("table NAME", "trigger NAME", sorted):
// while an online run captures, and once it has cut over.
#pragma once

#include <string>
#include <vector>

namespace qel::test {

inline const std::vector<std::string> kCapturingObjects = {"table new_notes",
                                                           "table notes",
                                                           "table qel_notes_changes",
                                                           "trigger qel_notes_changes_delete",
                                                           "trigger qel_notes_changes_insert",
                                                           "trigger qel_notes_changes_update"};
inline const std::vector<std::string> kConvertedObjects = {"table notes", "table old_notes"};

}  // namespace qel::test
