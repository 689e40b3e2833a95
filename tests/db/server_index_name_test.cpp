// The names a server keeps its indexes under (the name, the name of the
// table it was made on, the MD5 of the name), made and read back; the MD5
// at the lengths where its padding changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/connection_string.h"
#include "db/md5.h"
#include "db/schema.h"

namespace qel::db {
namespace {

TEST(Md5, GivesTheKnownDigestsAroundEachPaddingBoundary) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"ix_a", "1b73c74ec6a1bf69b8ca5d427f118cbe"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
  };
  for (const auto& [text, digest] : cases) {
    EXPECT_EQ(Md5Hex(text), digest) << text.size() << " bytes";
  }
}

TEST(ServerIndexName, IsMadeAsTheServerMakesItAndReadBackAsGiven) {
  // As the test server keeps ix_a made on ixt.
  EXPECT_EQ(ServerIndexStoredName("IX_A", "ixt"), "ix_aixt1b73c74ec6a1bf69b8ca5d427f118cbe");
  for (const char* name : {"ix_author", "ux_time", "NoteID"}) {
    SCOPED_TRACE(name);
    const std::string stored = ServerIndexStoredName(name, "new_notes");
    // Read back whatever the table is called now.
    EXPECT_EQ(ServerIndexNameAsGiven(stored, std::vector<std::string>{"notes", "old_notes"}),
              LowerAscii(name));
  }
  // A name kept as given is read as it is.
  EXPECT_EQ(ServerIndexNameAsGiven("ix_author", "notes"), "ix_author");
}

}  // namespace
}  // namespace qel::db
