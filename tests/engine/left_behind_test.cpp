// WhatStaysBehind on rowsets neither test engine fills: the permissions a
// server grants on notes, and a catalog that cannot be read. A provider of
// the embedded engine's, with those rowsets answered by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/adodb.h"
#include "db/provider.h"
#include "engine/catalog.h"
#include "support/test_support.h"

namespace qel {
namespace {

using ::testing::HasSubstr;

// Hands all calls on to the wrapped embedded connection except for two rowsets: the table
// privileges, which it answers with rows of its own, and the triggers, which it refuses when not
// readable. WhatStaysBehind therefore meets a real notes table with a made-up catalog around it.
class GrantingConnection : public db::ConnectionImpl {
 public:
  GrantingConnection(std::unique_ptr<db::ConnectionImpl> inner, bool readable)
      : inner_(std::move(inner)), readable_(readable) {}
  void Execute(std::string_view sql) override { inner_->Execute(sql); }
  std::unique_ptr<db::RecordsetImpl> OpenRecordset(std::string_view source, int cursor,
                                                   int lock) override {
    return inner_->OpenRecordset(source, cursor, lock);
  }
  std::vector<std::vector<db::Value>> SchemaRows(int schema, std::string_view table) override {
    if (!readable_ && schema == db::adSchemaTriggers) {
      throw db::Error(229, "The SELECT permission was denied on the object 'triggers'.");
    }
    // The two rows come back whatever table is asked for and whether or not readable_ is set. The
    // messages expected below take the table from the first value, the grantee from the third and
    // the privilege from the fourth.
    if (schema != db::adSchemaTablePrivileges) return inner_->SchemaRows(schema, table);
    auto t = [](const char* s) { return db::Value::Text(s); };
    return {{t("notes"), t("dbo"), t("clerks"), t("SELECT"), db::Value::Integer(0)},
            {t("notes"), t("dbo"), t("auditor"), t("UPDATE"), db::Value::Integer(1)}};
  }

 private:
  std::unique_ptr<db::ConnectionImpl> inner_;
  bool readable_;
};

// Builds a fresh notes table and lists what stays behind. The connection is declared after the
// directory, so it is destroyed first and the database is let go before its directory.
std::vector<engine::LeftBehind> On(bool readable) {
  test::TempDir dir;
  const std::string path = dir.File("n.db");
  test::RunSql(path,
               "CREATE TABLE notes(NoteID INT, ClassID INT, Time_stamp FLOAT, NoteText IMAGE)");
  db::Connection conn(std::make_unique<GrantingConnection>(
      db::OpenConnection(test::SqliteConnectionString(path), "", ""), readable));
  return engine::WhatStaysBehind(conn);
}

// Two privilege rows must give two entries in the same order. The exact size also shows that the
// plain table, with no index or trigger made here, adds nothing of its own.
TEST(WhatStaysBehind, EachPermissionGrantedOnNotesIsOneThingToGrantAgain) {
  const std::vector<engine::LeftBehind> left = On(true);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].kind, "permission");
  EXPECT_THAT(left[0].message, HasSubstr("SELECT on notes granted to clerks"));
  EXPECT_THAT(left[1].message, HasSubstr("UPDATE on notes granted to auditor"));
  EXPECT_THAT(left[1].message, HasSubstr("Grant it again on notes after the convert."));
}

// The privileges would still be answered here, yet a single entry is expected: the refused trigger
// rowset stands in place of the permissions rather than beside them.
TEST(WhatStaysBehind, ACatalogThatCannotBeReadIsSaidOnceWithTheEnginesWords) {
  const std::vector<engine::LeftBehind> left = On(false);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].kind, "catalog_unknown");
  EXPECT_THAT(left[0].message, HasSubstr("The SELECT permission was denied"));
}

}  // namespace
}  // namespace qel
