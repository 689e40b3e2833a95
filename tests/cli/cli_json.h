// Reading the program's --json output in tests: one object on standard
// output, parsed by Qt's JSON reader (which the program itself does not use).
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <string>
#include <vector>

namespace qel::test {

// The object that `out` holds; a test failure when it holds none.
inline QJsonObject Json(const std::string& out) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(out), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << out;
  EXPECT_TRUE(doc.isObject()) << out;
  return doc.object();
}

// The strings of a JSON array.
inline std::vector<std::string> Strings(const QJsonValue& v) {
  std::vector<std::string> out;
  for (const QJsonValue& x : v.toArray()) out.push_back(x.toString().toStdString());
  return out;
}

// The kinds of check's findings, in their order.
inline std::vector<std::string> Kinds(const QJsonObject& check) {
  std::vector<std::string> out;
  for (const QJsonValue& f : check["findings"].toArray()) {
    out.push_back(f.toObject()["kind"].toString().toStdString());
  }
  return out;
}

}  // namespace qel::test
