/*
 * Carries the definition of notes over to its converted copy and puts that copy in its place by
 * two renames. ReadKeptSchema has the reader for the connection's engine fill a KeptSchema, a plan
 * of statements, which RenameAndKeep later runs in a fixed order inside a transaction its caller
 * holds; SwapKeepingSchema is such a caller. MissingItems compares the items of two plans. The
 * remaining code works on names and SQL text: FreeNames gives unused names and NameBeforeSuffix
 * takes their suffix off again, while SqlScanner, NameAfter and NameLike find a name in a
 * statement and write another in its style.
 */
#include "engine/kept_schema.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "conversion/qeldb_global.h"
#include "conversion/qeldb_statements.h"
#include "db/connection_string.h"
#include "engine/kept_schema_engines.h"
#include "engine/streamer_statements.h"

namespace qel::engine {

std::string TextTypeSql(TextType type, db::Connection& conn) {
  if (type == TextType::kNText) return "NTEXT";
  return EngineOf(conn) == OnlineEngine::kEmbedded ? "[NVARCHAR(MAX)]" : "NVARCHAR(MAX)";
}

namespace {

using namespace qeldbGlobal;

// The three indexes of a convert are made as a plain convert makes them (check and
// a resume read a swap as whole by them), but for one whose name an index
// of notes has already. One that repeats an index or the primary key of
// notes on its one column is said.
void ChooseConversionIndexes(db::Connection& conn, KeptSchema& kept) {
  struct Index {
    std::string name;
    bool primary = false;
    std::vector<std::string> columns;
  };
  std::vector<Index> indexes;
  const db::Value notes = db::Value::Text(kCurrentTable);
  std::unique_ptr<db::Recordset> rs = conn.OpenSchema(db::adSchemaIndexes, {notes});
  for (; !rs->Eof(); rs->MoveNext()) {
    const std::string name = TextOf(rs->Fields("INDEX_NAME").GetValue());
    // A row stands for one column of an index, so a new entry begins when the name changes. This
    // relies on the rows of an index coming one after another.
    if (indexes.empty() || indexes.back().name != name) {
      indexes.push_back({name, rs->Fields("PRIMARY_KEY").GetValue() == db::Value::Integer(1), {}});
    }
    indexes.back().columns.push_back(TextOf(rs->Fields("COLUMN_NAME").GetValue()));
  }
  rs->Close();
  std::vector<std::string> key;
  rs = conn.OpenSchema(db::adSchemaPrimaryKeys, {notes});
  for (; !rs->Eof(); rs->MoveNext()) key.push_back(TextOf(rs->Fields("COLUMN_NAME").GetValue()));
  rs->Close();
  // The key goes in last and without a name: where an index on the same column was listed before
  // it, `repeats` names that index and not the key.
  if (!key.empty()) indexes.push_back({"", true, key});
  for (const char* column : {kNoteID, kClassID, kTimeStamp}) {
    std::string repeats;
    bool name_taken = false;
    for (const Index& ix : indexes) {
      // The name of a primary key's index does not count as taken here; such an entry can only be
      // reported as a repeat.
      if (!ix.primary && db::EqualsNoCase(ix.name, column)) name_taken = true;
      // An index of several columns is no repeat, even when it begins with this column. The first
      // match is the one told.
      if (ix.columns.size() == 1 && db::EqualsNoCase(ix.columns[0], column) && repeats.empty()) {
        repeats = ix.primary ? "the primary key" : "the index " + ix.name;
      }
    }
    if (name_taken) {
      kept.conversion_index_notes.push_back(
          std::string("The index ") + column + " that a convert makes is not made: the index " +
          column + " of notes, which has the name, is kept instead.");
    } else {
      kept.conversion_indexes.push_back(column);
      if (!repeats.empty()) {
        kept.conversion_index_notes.push_back(std::string("The index ") + column + " on " + column +
                                              " that a convert makes repeats " + repeats +
                                              " of notes; it is made as a plain convert makes it "
                                              "(DROP INDEX [" +
                                              column + "] ON notes removes it).");
      }
    }
  }
}

// Runs `statements`; a failure names `what`.
void Run(db::Connection& conn, const std::vector<std::string>& statements,
         const std::string& what) {
  // Stops at the first statement that fails and undoes nothing itself: what ran before it is left
  // to the caller's transaction. The error number is passed on, so only the description changes.
  for (const std::string& s : statements) {
    try {
      conn.Execute(s, db::adExecuteNoRecords);
    } catch (const db::Error& e) {
      throw db::Error(e.Number(),
                      what + " could not be made on the converted notes: " + e.Description());
    }
  }
}

}  // namespace

KeptSchema ReadKeptSchema(db::Connection& conn, TextType type, const std::string& table) {
  KeptSchema kept = EngineOf(conn) == OnlineEngine::kEmbedded
                        ? EmbeddedKeptSchema(conn, type, table)
                        : ServerKeptSchema(conn, type, table);
  // The choice looks at the indexes of notes itself, so a reading of another table, such as
  // old_notes, gets no conversion indexes from it.
  if (db::EqualsNoCase(table, kCurrentTable)) ChooseConversionIndexes(conn, kept);
  return kept;
}

// Works in one direction: what `notes` has beyond `old_notes` is not told. With the suffix off
// both names, a trigger trg_a_converted_2 answers for trg_a.
std::vector<KeptItem> MissingItems(const KeptSchema& old_notes, const KeptSchema& notes) {
  std::vector<KeptItem> missing;
  for (const KeptItem& item : old_notes.items) {
    const bool has = std::any_of(notes.items.begin(), notes.items.end(), [&](const KeptItem& i) {
      return i.kind == item.kind &&
             (db::EqualsNoCase(NameBeforeSuffix(i.object), NameBeforeSuffix(item.object)) ||
              (!item.alias.empty() && db::EqualsNoCase(i.alias, item.alias)));
    });
    if (!has) missing.push_back(item);
  }
  return missing;
}

void RenameAndKeep(db::Connection& conn, const KeptSchema& kept,
                   const std::vector<std::string>* on_new_notes) {
  // With no list given, nothing counts as built ahead and every index is made.
  const auto built = [&](const std::string& name) {
    return on_new_notes != nullptr &&
           std::any_of(on_new_notes->begin(), on_new_notes->end(),
                       [&](const std::string& n) { return db::EqualsNoCase(n, name); });
  };
  for (const KeptStep& step : kept.indexes) {
    if (!built(step.name)) Run(conn, step.statements, step.what);
  }
  Run(conn, kept.before_renames, "the legacy rename");
  // notes has to give up its name before new_notes can take it, so these two renames cannot change
  // places.
  Run(conn, {RenameStatement(kCurrentTable, kOldTable)}, "the rename of notes to old_notes");
  Run(conn, {RenameStatement(kNewTable, kCurrentTable)}, "the rename of new_notes to notes");
  Run(conn, kept.after_renames, "the end of the legacy rename");
  for (const char* column : kept.conversion_indexes) {
    // One built ahead on new_notes went with it through the renames.
    if (!built(column)) Run(conn, {IndexStatement(column)}, std::string("the index ") + column);
  }
  // These steps run last because their statements are written for the table that is called notes
  // by now, and some read old_notes too.
  for (const KeptStep& step : kept.after_swap) {
    Run(conn, step.statements, step.what);
    // `compose` is called after the step's own statements, so it reads what they left behind; its
    // failure is told as one of reading, not of making.
    if (!step.compose) continue;
    std::vector<std::string> composed;
    try {
      composed = step.compose(conn);
    } catch (const db::Error& e) {
      throw db::Error(e.Number(), step.what + " could not be read: " + e.Description());
    }
    Run(conn, composed, step.what);
  }
}

std::int32_t SwapKeepingSchema(db::Connection& conn, WindowSystem& window_system,
                               const KeptSchema& kept) {
  db::ErrInfo Err;
  Err.Run([&] {
    conn.BeginTrans();
    RenameAndKeep(conn, kept);
    conn.CommitTrans();
  });
  if (Err.Number() == 0) return 0;
  // Taken before the rollback, which runs through the same Err and would put its own outcome in
  // place of the swap's.
  const std::string description = Err.Description();
  Err.Run([&] { conn.RollbackTrans(); });
  window_system.MsgBox("Table swap failed: " + description +
                           ". Nothing was swapped: notes is unchanged and new_notes holds the "
                           "whole copy; convert --resume --keep-schema swaps once the cause is "
                           "mended.",
                       kMsgBoxExclamation);
  return -1;
}

std::vector<std::string> RenamedLines(const KeptSchema& kept) {
  std::vector<std::string> lines;
  for (const Renamed& r : kept.renamed) {
    lines.push_back("The " + r.what + " " + r.from + " of notes is " + r.to +
                    " on the converted notes: old_notes keeps the name " + r.from + ".");
  }
  for (const std::string& s : kept.conversion_index_notes) lines.push_back(s);
  return lines;
}

// Names are held in lower case, so Trg_A and trg_a count as the same name.
FreeNames::FreeNames(const std::vector<std::string>& taken) {
  for (const std::string& name : taken) taken_.insert(db::LowerAscii(name));
}

// Records the name it gives, so asking twice for trg_a yields trg_a_converted and then
// trg_a_converted_2.
std::string FreeNames::For(const std::string& name) {
  // The longest name both engines keep whole is 63 bytes on the test
  // server's catalog and 128 characters on SQL Server.
  constexpr std::size_t kMost = 63;
  for (int n = 1;; ++n) {
    const std::string suffix = kRenamedSuffix + (n == 1 ? std::string() : "_" + std::to_string(n));
    // The name is cut, not the suffix, which must stay whole to be recognized later. A name of 60
    // bytes with the 10 of _converted would make 70, so its first 53 are kept; with _converted_2
    // it is 51.
    const std::string given =
        (name.size() + suffix.size() > kMost ? name.substr(0, kMost - suffix.size()) : name) +
        suffix;
    if (taken_.insert(db::LowerAscii(given)).second) return given;
  }
}

// Takes off the suffix and its number: trg_a_converted_2 and trg_a_converted both give trg_a. A
// name without the suffix, or made of nothing else, comes back whole.
std::string NameBeforeSuffix(const std::string& name) {
  std::size_t end = name.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1]))) --end;
  if (end < name.size() && end > 0 && name[end - 1] == '_') {
    --end;
  } else {
    // Digits with no underscore before them are part of the name, so the end goes back to where it
    // was.
    end = name.size();
  }
  const std::size_t suffix = sizeof kRenamedSuffix - 1;
  if (end > suffix &&
      db::EqualsNoCase(std::string_view(name).substr(end - suffix, suffix), kRenamedSuffix)) {
    return name.substr(0, end - suffix);
  }
  return name;
}

// A quoted name has another kind, so a column written [CHECK] is not taken for the keyword.
bool SqlToken::Is(std::string_view word) const {
  return kind == kWord && db::EqualsNoCase(text, word);
}

// Gives the next token with its place in the whole text, `begin` to `end`, quotes included, while
// `text` has the quotes removed. At the end of the text the token is empty, and callers stop on
// its kind.
SqlToken SqlScanner::Next() {
  // Goes round again after each comment, since blanks or another comment may follow. A comment
  // left open runs to the end of the text.
  for (;;) {  // blanks and comments
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    if (s_.substr(i_, 2) == "--") {
      const std::size_t nl = s_.find('\n', i_);
      i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
    } else if (s_.substr(i_, 2) == "/*") {
      const std::size_t close = s_.find("*/", i_ + 2);
      i_ = close == std::string_view::npos ? s_.size() : close + 2;
    } else {
      break;
    }
  }
  SqlToken t;
  t.begin = i_;
  if (i_ >= s_.size()) {
    t.end = i_;
    return t;
  }
  const char c = s_[i_];
  if (c == '\'' || c == '"' || c == '`' || c == '[') {
    const char close = c == '[' ? ']' : c;
    ++i_;
    while (i_ < s_.size()) {
      if (s_[i_] == close) {
        // A doubled closing sign stands for one of it inside the name: [a]]b] gives a]b. A single
        // one ends the token.
        if (i_ + 1 < s_.size() && s_[i_ + 1] == close) {
          t.text += close;
          i_ += 2;
          continue;
        }
        ++i_;
        break;
      }
      t.text += s_[i_++];
    }
    t.kind = c == '\'' ? SqlToken::kString : SqlToken::kName;
  } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' ||
             static_cast<unsigned char>(c) >= 0x80) {
    // Numbers come out as words too, and bytes from 0x80 up are taken in so that a UTF-8 name is
    // not split.
    std::size_t j = i_;
    while (j < s_.size() &&
           (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '_' || s_[j] == '$' ||
            s_[j] == '@' || s_[j] == '#' || static_cast<unsigned char>(s_[j]) >= 0x80)) {
      ++j;
    }
    t.kind = SqlToken::kWord;
    t.text = std::string(s_.substr(i_, j - i_));
    i_ = j;
  } else {
    t.kind = SqlToken::kPunct;
    t.text = std::string(1, c);
    ++i_;
  }
  t.end = i_;
  return t;
}

// Leaves `name` bare only if it needs no quotes and `original` had neither `open` nor a double
// quote in front. With brackets, [trg] becomes [trg_converted], while trg stays bare as
// trg_converted.
std::string NameLike(std::string_view original, const std::string& name, char open, char close) {
  bool plain = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') plain = false;
  }
  if (plain && !original.empty() && original[0] != open && original[0] != '"') return name;
  std::string q(1, open);
  for (const char c : name) {
    q += c;
    // The closing sign is doubled inside the quotes, the form SqlScanner::Next reads back as one.
    if (c == close) q += close;
  }
  return q + close;
}

// Finds the name that follows the first unquoted `after`. For CREATE TABLE dbo.notes the span
// covers dbo.notes, so replacing it drops the qualifier as well, while `name` holds only the last
// part, notes.
std::optional<TextSpan> NameAfter(std::string_view sql, std::string_view after) {
  SqlScanner scan(sql);
  SqlToken t = scan.Next();
  while (t.kind != SqlToken::kEnd && !t.Is(after)) t = scan.Next();
  if (t.kind == SqlToken::kEnd) return std::nullopt;
  t = scan.Next();
  if (t.Is("IF")) {  // IF NOT EXISTS
    scan.Next();
    scan.Next();
    t = scan.Next();
  }
  if (t.kind != SqlToken::kWord && t.kind != SqlToken::kName) return std::nullopt;
  TextSpan span{t.begin, t.end, t.text};
  for (;;) {
    // A second scanner looks ahead from the end of the span, which grows only once both a dot and
    // a name are found; its offsets still count from the start of `sql`.
    SqlScanner rest(sql, span.end);
    const SqlToken dot = rest.Next();
    if (!dot.IsPunct('.')) break;
    const SqlToken part = rest.Next();
    if (part.kind != SqlToken::kWord && part.kind != SqlToken::kName) break;
    span.end = part.end;
    span.name = part.text;
  }
  return span;
}

}  // namespace qel::engine
