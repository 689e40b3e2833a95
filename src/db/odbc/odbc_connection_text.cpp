#include "db/odbc/odbc_connection_text.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <unordered_map>

#include "db/error.h"

namespace qel::db::odbc {

namespace {

[[noreturn]] void Bad(const std::string& what) { throw Error(errc::kBadInitString, what); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

bool IsOneOf(std::string_view keyword, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return EqualsNoCase(keyword, n); });
}

// The value of the last of `names` written in `cs` (they are synonyms).
std::optional<std::string> Last(const ConnectionString& cs,
                                std::initializer_list<std::string_view> names) {
  // The order in the string decides, not the order of `names`: "Server=a;Address=b" gives b. The
  // result is nullopt when none was written, which callers tell apart from an empty value.
  std::optional<std::string> found;
  for (const auto& [k, v] : cs.pairs()) {
    if (IsOneOf(k, names)) found = v;
  }
  return found;
}

// A value on its way to two readers.
//
// unixODBC's driver manager (2.3.11, DriverManager/SQLDriverConnect.c,
// __get_attr) reads the string first, to choose the library to load. It takes
// the UTF-16 string of SQLDriverConnectW one byte per code unit, the unit's low
// byte (so U+017D reads as '}', U+0100 as the string's end), and then:
//  - skips blanks and ';', takes the keyword raw up to '=' (';' included);
//  - a value starting right after '=' with '{' runs up to the first '}' not
//    followed by '}', "}}" standing for '}', or to the string's end; the next
//    pair starts right after that '}', with or without a ';' between;
//  - any other value runs raw up to the next ';' or the end;
//  - a keyword written again replaces the earlier value, and of DSN and
//    Driver/FileDSN the first written wins.
// FreeTDS (1.3.17, odbc_parse_connect_string) then reads the same string as
// UTF-8: a value in braces raw up to the first "};" or, without one, to the
// string's end, a last "}" included; any other value raw up to ';'. The
// vendor's driver reads braces as the driver manager does.
//
// So a value goes bare when it holds no ';', starts with no '{' and has no
// blank at either end (FreeTDS's reading allows '{' and '}' inside; for the
// other drivers a value with '{' or '}' goes in braces); else in braces,
// holding no '}' for FreeTDS and for drivers whose reading is not known, and
// with "}}" for '}' for the vendor's driver. A value that is to stand bare
// must hold no character with a UTF-16 unit whose low byte is ';' or NUL (nor
// '{' in its first character); one in braces, none whose low byte is '}' or
// NUL. A value in braces is always followed by ';'. Every other value is
// refused, naming the keyword and never the value.

constexpr const char* kFreeTdsAdvice =
    " Change the value, or install ODBC Driver 18 for SQL Server.";

// The value's UTF-16 code units, as the driver manager receives them, or
// nullopt when the value is not well-formed UTF-8 (overlong forms and
// encoded surrogates included, which would reach the driver manager as other
// characters than those read here).
std::optional<std::u16string> StrictUtf16(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0, least = 0;
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      cp = c & 0x1F, len = 2, least = 0x80;
    } else if ((c >> 4) == 0xE) {
      cp = c & 0x0F, len = 3, least = 0x800;
    } else if ((c >> 3) == 0x1E) {
      cp = c & 0x07, len = 4, least = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t >> 6) != 0x2) return std::nullopt;
      cp = (cp << 6) | (t & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

// True when a unit outside ASCII reads to the driver manager as one of `bytes`.
bool HidesOneOf(std::u16string_view units, std::string_view bytes) {
  return std::any_of(units.begin(), units.end(), [&](char16_t u) {
    return u >= 0x80 && bytes.find(static_cast<char>(u & 0xFF)) != std::string_view::npos;
  });
}

// The value as written, bare or in braces.
std::string Written(std::string_view display, std::string_view value, BraceRule rule) {
  const std::string name(display);
  if (value.find('\0') != std::string_view::npos) {
    Bad(name + ": the value holds a NUL character.");
  }
  const std::optional<std::u16string> units = StrictUtf16(value);
  if (!units) Bad(name + ": the value is not well-formed UTF-8.");
  const bool blank_ends = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()));
  const std::string_view braces_for = rule == BraceRule::kFreeTds ? "" : "{}";
  const bool can_stand_bare = value.find(';') == std::string_view::npos &&
                              value.find_first_of(braces_for) == std::string_view::npos &&
                              (value.empty() || value.front() != '{') && !blank_ends &&
                              !HidesOneOf(*units, std::string_view(";\0", 2)) &&
                              !(units->size() > 0 && HidesOneOf(units->substr(0, 1), "{"));
  if (can_stand_bare) return std::string(value);

  if (HidesOneOf(*units, std::string_view("}\0", 2))) {
    Bad(name +
        ": the value holds a character that the ODBC driver manager would read as '}' or as the "
        "end of the string (it reads each UTF-16 unit by its low byte); change the value.");
  }
  const bool has_close = value.find('}') != std::string_view::npos;
  if (rule == BraceRule::kBareOnly) {
    Bad(name +
        ": with FileDSN= the driver manager writes the string anew, so a value must stand without "
        "braces: no ';', '{' or '}' and no blank at either end. Change the value, or name the "
        "driver with Driver=.");
  }
  if (rule == BraceRule::kPlain && has_close) {
    Bad(name +
        ": the value holds '}', which cannot be given safely to a driver whose reading of "
        "braces is not known; name the driver with Driver= (FreeTDS or ODBC Driver 18 for "
        "SQL Server), or change the value.");
  }
  if (rule == BraceRule::kFreeTds && has_close) {
    Bad(name +
        ": the value cannot be given to the FreeTDS driver, which reads a value holding '}' "
        "the same way as the driver manager only when it stands without braces: with no ';', "
        "no '{' at its start and no blank at either end." +
        kFreeTdsAdvice);
  }
  std::string out = "{";
  for (char c : value) {
    out.push_back(c);
    if (c == '}') out.push_back('}');  // only for the vendor's driver
  }
  out.push_back('}');
  return out;
}

// A string whose last value is in braces gets a ';' after it: FreeTDS keeps a
// closing brace that ends the string as part of the value.
void EndAfterBraces(std::string& s) {
  if (!s.empty() && s.back() == '}') s.push_back(';');
}

// A driver's name, always in braces; one holding '}', ';' or NUL is refused.
std::string BracedName(std::string_view display, std::string_view name) {
  if (name.find_first_of(std::string_view("{};\0", 4)) != std::string_view::npos ||
      (!name.empty() && (IsBlank(name.front()) || IsBlank(name.back())))) {
    Bad(std::string(display) +
        ": a driver's name holding '{', '}', ';' or a blank at either end cannot be given to "
        "the driver manager safely.");
  }
  return "{" + std::string(name) + "}";
}

std::string Pair(std::string_view keyword, std::string_view display, std::string_view value,
                 BraceRule rule) {
  return std::string(keyword) + "=" + Written(display, value, rule);
}

std::optional<bool> ParseBool(std::string_view v) {
  v = Trim(v);
  if (IsOneOf(v, {"true", "yes", "1"})) return true;
  if (IsOneOf(v, {"false", "no", "0"})) return false;
  // Nullopt means that the word is not a boolean; the callers raise the error, since they know
  // which keyword it belongs to.
  return std::nullopt;
}

std::optional<long> ParseSeconds(std::string_view display, std::string_view v) {
  v = Trim(v);
  long seconds = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  // The whole text must be consumed: "30s" stops at the 's' and is refused, as are "-5", an empty
  // value and a number too large for long. Zero is accepted.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || seconds < 0) {
    Bad(std::string(display) + ": the value must be a whole number of seconds.");
  }
  return seconds;
}

// As ParseServer fills it, the host is never empty. Instance and port may both be present;
// TranslateAdoToOdbc then uses the port.
struct ServerAddress {
  std::string host;
  std::string instance;
  std::optional<int> port;
};

// Data Source in the forms host, host\instance, host,port, tcp:host,port,
// (local) and '.'.
ServerAddress ParseServer(std::string_view v) {
  v = Trim(v);
  if (StartsWithNoCase(v, "tcp:")) {
    v = Trim(v.substr(4));
  } else if (StartsWithNoCase(v, "np:") || StartsWithNoCase(v, "lpc:") ||
             StartsWithNoCase(v, "admin:") || StartsWithNoCase(v, "via:")) {
    Bad("Data Source: only TCP connections can be made through ODBC here; give host, "
        "host\\instance or host,port.");
  }
  ServerAddress a;
  // The port is cut off before the instance is looked for; otherwise "db1\sales,1500" would give
  // an instance named "sales,1500". In this order it yields port 1500, instance "sales" and host
  // "db1".
  if (const std::size_t comma = v.rfind(','); comma != std::string_view::npos) {
    const std::string_view p = Trim(v.substr(comma + 1));
    int port = 0;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port < 1 || port > 65535) {
      Bad("Data Source: the port after ',' must be a number from 1 to 65535.");
    }
    a.port = port;
    v = Trim(v.substr(0, comma));
  }
  if (const std::size_t slash = v.find('\\'); slash != std::string_view::npos) {
    a.instance = std::string(Trim(v.substr(slash + 1)));
    v = Trim(v.substr(0, slash));
  }
  if (StartsWithNoCase(v, "(localdb)")) {
    Bad("Data Source: LocalDB is not available through ODBC here.");
  }
  // An empty host stands for the local machine too, so "\sales" and ",1500" both lead to
  // localhost.
  a.host = (v.empty() || v == "." || EqualsNoCase(v, "(local)")) ? "localhost" : std::string(v);
  return a;
}

enum class Encryption { kOff, kOn, kStrict };

Encryption ParseEncrypt(std::string_view v) {
  // The three words that ParseBool does not know are tried first; what remains must be one of its
  // yes or no forms.
  if (IsOneOf(Trim(v), {"strict"})) return Encryption::kStrict;
  if (IsOneOf(Trim(v), {"mandatory"})) return Encryption::kOn;
  if (IsOneOf(Trim(v), {"optional"})) return Encryption::kOff;
  const std::optional<bool> b = ParseBool(v);
  if (!b) Bad("Encrypt: the value must be true, false or strict.");
  return *b ? Encryption::kOn : Encryption::kOff;
}

bool ParseIntegrated(const ConnectionString& cs) {
  // Either keyword is enough to turn this on: Integrated Security=false with
  // Trusted_Connection=yes gives true. Both are always parsed, so a bad value in one is refused
  // even when the other has settled the answer.
  bool integrated = false;
  if (const auto v = Last(cs, {"Integrated Security"})) {
    if (IsOneOf(Trim(*v), {"SSPI"})) {
      integrated = true;
    } else if (const std::optional<bool> b = ParseBool(*v)) {
      integrated = *b;
    } else {
      Bad("Integrated Security: the value must be SSPI, true or false.");
    }
  }
  if (const auto v = Last(cs, {"Trusted_Connection"})) {
    const std::optional<bool> b = ParseBool(*v);
    if (!b) Bad("Trusted_Connection: the value must be yes or no.");
    integrated = integrated || *b;
  }
  return integrated;
}

// ---------------------------------------------------------------------------
// Pass-through strings

bool IsKeyword(const OdbcAttribute& a, std::initializer_list<std::string_view> names) {
  return IsOneOf(a.keyword, names);
}

// Position `i` in the error: the text itself is never quoted.
[[noreturn]] void MalformedAt(std::size_t i, const char* what) {
  Bad("Format of the initialization string is not valid: " + std::string(what) + " at character " +
      std::to_string(i + 1) + ".");
}

// The classic library's quoted value starting at text[i] (a quote character).
std::string QuotedValue(std::string_view text, std::size_t& i) {
  // On entry `i` is at the opening quote, and on return one past the closing quote; the caller
  // checks what follows. The opening position is kept for the error, because an unclosed value
  // runs to the end of the text.
  const std::size_t open = i;
  const char quote = text[i++];
  std::string value;
  while (i < text.size()) {
    if (text[i] == quote) {
      if (i + 1 < text.size() && text[i + 1] == quote) {
        value.push_back(quote);
        i += 2;
        continue;
      }
      ++i;
      return value;
    }
    value.push_back(text[i++]);
  }
  MalformedAt(open, "a quoted value without its closing quote");
}

// ODBC's braced value starting at text[i] ('{'): up to a lone '}', "}}"
// standing for '}'.
std::string BracedValue(std::string_view text, std::size_t& i) {
  // Moves `i` as QuotedValue does. A ';' inside the braces is ordinary text: "{a;b}}c}" gives
  // "a;b}c".
  const std::size_t open = i++;
  std::string value;
  while (i < text.size()) {
    if (text[i] == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        value.push_back('}');
        i += 2;
        continue;
      }
      ++i;
      return value;
    }
    value.push_back(text[i++]);
  }
  MalformedAt(open, "a value in braces without its closing brace");
}

// Characters that ODBC keeps out of keywords.
bool IsKeywordCharacter(char c) {
  return std::string_view("[]{}(),;?*=!@").find(c) == std::string_view::npos;
}

bool NamesSource(const std::vector<OdbcAttribute>& attrs) {
  return std::any_of(attrs.begin(), attrs.end(), [](const OdbcAttribute& a) {
    return IsKeyword(a, {"DSN", "Driver", "FileDSN"});
  });
}

const OdbcAttribute* FindLast(const std::vector<OdbcAttribute>& attrs, std::string_view keyword) {
  // The result points into `attrs` and holds only while that vector is unchanged; null means that
  // the keyword is absent.
  const OdbcAttribute* found = nullptr;
  for (const OdbcAttribute& a : attrs) {
    if (EqualsNoCase(a.keyword, keyword)) found = &a;
  }
  return found;
}

// An ODBC string: Provider=MSDASQL, or no provider and a data source or driver.
bool IsPassThrough(const std::vector<OdbcAttribute>& attrs) {
  // An empty Provider counts as none. A provider other than MSDASQL decides against pass-through
  // even when a driver is named, as in "Provider=SQLOLEDB;Driver=x".
  if (const OdbcAttribute* p = FindLast(attrs, "Provider"); p && !p->value.empty()) {
    return IsMsdasqlProvider(p->value);
  }
  return NamesSource(attrs);
}

// How the driver that will read the string reads braces: FreeTDS its own way,
// the vendor's drivers by ODBC's rule; any other driver, and the driver behind
// a data source name, in no way that is known, so no '}' is given to it in
// braces.
BraceRule RuleOfDriver(std::string_view driver) {
  if (EqualsNoCase(driver, "FreeTDS")) return BraceRule::kFreeTds;
  // 15 is the length of " for SQL Server". The size test before the substr keeps the subtraction
  // from wrapping round. The text between prefix and suffix is not checked, so the version may be
  // any.
  if (StartsWithNoCase(driver, "ODBC Driver ") &&
      driver.size() > std::string_view(" for SQL Server").size() &&
      EqualsNoCase(driver.substr(driver.size() - 15), " for SQL Server")) {
    return BraceRule::kOdbc;
  }
  // A connection by DSN alone arrives here with an empty driver name.
  return BraceRule::kPlain;
}

OdbcTarget BuildPassThrough(std::vector<OdbcAttribute> attrs, std::string_view user,
                            std::string_view password) {
  // Extended Properties carries the ODBC string of an MSDASQL connection.
  std::vector<OdbcAttribute> expanded;
  for (OdbcAttribute& a : attrs) {
    if (IsKeyword(a, {"Extended Properties"})) {
      for (OdbcAttribute& b : ParseOdbcAttributes(a.value)) expanded.push_back(std::move(b));
    } else {
      expanded.push_back(std::move(a));
    }
  }

  OdbcTarget t;
  // One pair per keyword: the last written, where the first was written.
  std::vector<OdbcAttribute> kept;
  std::unordered_map<std::string, std::size_t> position;
  auto keep = [&](OdbcAttribute a) {
    const auto [it, added] = position.try_emplace(LowerAscii(a.keyword), kept.size());
    if (added) {
      kept.push_back(std::move(a));
    } else {
      kept[it->second] = std::move(a);
    }
  };
  for (OdbcAttribute& a : expanded) {
    if (IsKeyword(a, {"Provider", "Persist Security Info", "Prompt", "Mode", "OLE DB Services"})) {
      continue;
    }
    if (IsKeyword(a, {"Connect Timeout", "Connection Timeout"})) {
      t.login_timeout = ParseSeconds(a.keyword, a.value);
      continue;
    }
    if (IsKeyword(a, {"User ID"})) a.keyword = "UID";
    if (IsKeyword(a, {"Password"})) a.keyword = "PWD";
    if (IsKeyword(a, {"Initial Catalog"})) a.keyword = "DATABASE";
    if (IsKeyword(a, {"Data Source"})) a.keyword = "DSN";
    keep(std::move(a));
  }
  if (!user.empty()) keep(OdbcAttribute{"UID", std::string(user)});
  if (!password.empty()) keep(OdbcAttribute{"PWD", std::string(password)});

  for (const OdbcAttribute& a : kept) {
    if (IsKeyword(a, {"Driver"})) t.driver = a.value;
    if (IsKeyword(a, {"DSN"})) t.dsn = a.value;
    if (IsKeyword(a, {"PWD"}) && !a.value.empty()) t.secrets.push_back(a.value);
  }
  if (!NamesSource(kept)) {
    Bad("Provider=MSDASQL needs DSN=, Driver= or FileDSN= to name the ODBC data source.");
  }
  // The driver manager takes the first of DSN and Driver/FileDSN and the
  // driver may take another: one of them only.
  if (std::count_if(kept.begin(), kept.end(), [](const OdbcAttribute& a) {
        return IsKeyword(a, {"DSN", "Driver", "FileDSN"});
      }) > 1) {
    Bad("Name the ODBC data source with one of DSN=, Driver= and FileDSN=, not with several.");
  }
  const bool file_dsn = FindLast(kept, "FileDSN") != nullptr;
  for (const OdbcAttribute& a : kept) {
    // The driver manager reads a keyword as bytes, one per UTF-16 unit, and
    // the string up to the first NUL.
    if (!std::all_of(a.keyword.begin(), a.keyword.end(), [](char c) {
          return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80;
        })) {
      Bad("Format of the initialization string is not valid: a keyword holding a control "
          "character or a character outside ASCII.");
    }
    if (IsKeyword(a, {"Driver", "DSN", "FileDSN"}) &&
        !std::all_of(a.value.begin(), a.value.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      Bad(a.keyword +
          ": the name holds a character outside ASCII, which the driver manager "
          "would read as another name.");
    }
  }
  // Every value is written anew for both readers, so that they read exactly
  // the values read here.
  const BraceRule rule = file_dsn ? BraceRule::kBareOnly : RuleOfDriver(t.driver);
  for (const OdbcAttribute& a : kept) {
    if (!t.connection_string.empty()) t.connection_string += ';';
    if (IsKeyword(a, {"Driver"})) {
      // The driver's name always in braces; one holding '}' is refused.
      t.connection_string += a.keyword + "=" + BracedName(a.keyword, a.value);
    } else {
      t.connection_string += Pair(a.keyword, a.keyword, a.value, rule);
    }
  }
  EndAfterBraces(t.connection_string);
  return t;
}

}  // namespace

bool IsSqlServerProvider(std::string_view provider) {
  return IsOneOf(Trim(provider), {"SQLOLEDB", "SQLOLEDB.1", "SQLNCLI", "SQLNCLI10", "SQLNCLI11",
                                  "MSOLEDBSQL", "MSOLEDBSQL19"});
}

bool IsMsdasqlProvider(std::string_view provider) {
  return IsOneOf(Trim(provider), {"MSDASQL", "MSDASQL.1"});
}

std::optional<SqlServerDriver> ChooseSqlServerDriver(const std::vector<std::string>& installed) {
  struct Known {
    const char* name;
    bool is_freetds;
    // Compared only for drivers other than FreeTDS, which therefore carries 0.
    int version;
  };
  constexpr Known kPreferred[] = {
      {"ODBC Driver 18 for SQL Server", false, 18},
      {"ODBC Driver 17 for SQL Server", false, 17},
      {"FreeTDS", true, 0},
  };
  // The outer loop runs over the preferences, so the order of `installed` does not matter: with
  // FreeTDS and Driver 17 both present, 17 is taken. The name is returned as it is registered, not
  // as it is spelled here.
  for (const Known& k : kPreferred) {
    for (const std::string& name : installed) {
      if (EqualsNoCase(name, k.name)) return SqlServerDriver{name, k.is_freetds, k.version};
    }
  }
  return std::nullopt;
}

std::string OdbcPair(std::string_view keyword, std::string_view value, BraceRule rule) {
  // Gives callers elsewhere the same bracing as the strings built here; the keyword doubles as the
  // name shown in errors.
  return Pair(keyword, keyword, value, rule);
}

std::string ShownName(std::string_view name, std::string_view otherwise) {
  const bool plain =
      !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view(".-_:$#").find(c) != std::string_view::npos;
      });
  return plain ? std::string(name) : std::string(otherwise);
}

namespace {

constexpr int kDefaultPort = 1433;

// What was tried and what to check, for a server that could not be reached.
std::string UnreachableHint(const ServerAddress& server, bool port_from_browser,
                            std::optional<int> port) {
  const std::string host = ShownName(server.host, "the host given");
  const std::string instance = ShownName(server.instance, "the instance given");
  std::string hint = "Tried: host " + host;
  if (!server.instance.empty() && (port_from_browser || !port)) {
    hint += ", instance " + instance;
  }
  if (port) {
    hint += ", TCP port " + std::to_string(*port);
    if (port_from_browser) hint += " (as the SQL Server Browser service gave it)";
    if (!server.port && !port_from_browser) hint += " (the default)";
  } else {
    hint += " (its port asked of the SQL Server Browser service, UDP port 1434)";
  }
  hint += ". Check that the host name is right and reachable, that the server runs";
  if (!port) {
    hint +=
        ", that the SQL Server Browser service runs on it and UDP port 1434 is open (or "
        "give the port: " +
        host + ",PORT)";
  }
  hint += ", that TCP/IP is enabled in the server's network configuration";
  if (port) hint += " and it listens on TCP port " + std::to_string(*port);
  hint += ", and that no firewall blocks the way.";
  return hint;
}

}  // namespace

OdbcTarget TranslateAdoToOdbc(const ConnectionString& cs, const SqlServerDriver& driver,
                              std::optional<int> instance_port) {
  const BraceRule rule = driver.braces();
  const bool tds = driver.is_freetds;
  std::vector<std::string> parts;
  auto add = [&](std::string_view keyword, std::string_view display, std::string_view value) {
    parts.push_back(Pair(keyword, display, value, rule));
  };

  OdbcTarget t;
  t.driver = driver.name;
  parts.push_back("Driver=" + BracedName("Driver", driver.name));

  const ServerAddress server = ParseServer(
      Last(cs, {"Data Source", "Server", "Address", "Addr", "Network Address"}).value_or(""));
  if (tds) {
    std::string s = server.host;
    std::optional<int> port = server.port;
    const bool browsed = !server.instance.empty() && !port && instance_port;
    if (browsed) port = instance_port;
    if (!server.instance.empty() && !port) {
      s += "\\" + server.instance;
      t.instance_to_look_up = NamedInstance{server.host, server.instance};
    }
    add("Server", "Data Source", s);
    if (port) parts.push_back("Port=" + std::to_string(*port));
    t.unreachable_hint = UnreachableHint(
        server, browsed,
        port ? port : (server.instance.empty() ? std::optional<int>(kDefaultPort) : std::nullopt));
  } else {
    std::string s = server.host;
    if (server.port) {
      s += "," + std::to_string(*server.port);
    } else if (!server.instance.empty()) {
      s += "\\" + server.instance;
    }
    add("Server", "Data Source", s);
    t.unreachable_hint = UnreachableHint(
        server, false,
        server.port ? server.port
                    : (server.instance.empty() ? std::optional<int>(kDefaultPort) : std::nullopt));
  }

  if (const auto db = Last(cs, {"Initial Catalog", "Database"}))
    add("Database", "Initial Catalog", *db);

  if (ParseIntegrated(cs)) {
    parts.push_back(tds ? "Trusted_Connection=Yes" : "Trusted_Connection=yes");
  } else {
    if (const auto uid = Last(cs, {"User ID", "UID"})) add("UID", "User ID", *uid);
    if (const auto pwd = Last(cs, {"Password", "PWD"})) {
      add("PWD", "Password", *pwd);
      if (!pwd->empty()) t.secrets.push_back(*pwd);
    }
  }

  if (const auto v = Last(cs, {"Encrypt", "Use Encryption for Data"})) {
    const Encryption e = ParseEncrypt(*v);
    if (tds) {
      if (e == Encryption::kStrict) {
        Bad("Encrypt=strict is not offered by the FreeTDS driver; use Encrypt=true, or install "
            "ODBC Driver 18 for SQL Server.");
      }
      parts.push_back(e == Encryption::kOn ? "Encryption=require" : "Encryption=request");
    } else {
      if (e == Encryption::kStrict && driver.version < 18) {
        Bad("Encrypt=strict needs ODBC Driver 18 for SQL Server.");
      }
      parts.push_back(e == Encryption::kStrict ? "Encrypt=strict"
                      : e == Encryption::kOn   ? "Encrypt=yes"
                                               : "Encrypt=no");
    }
  }
  if (const auto v = Last(cs, {"TrustServerCertificate", "Trust Server Certificate"})) {
    const std::optional<bool> b = ParseBool(*v);
    if (!b) Bad("TrustServerCertificate: the value must be true or false.");
    // FreeTDS checks a certificate only against a CA file of its own
    // configuration; it has no keyword for this.
    if (!tds) parts.push_back(*b ? "TrustServerCertificate=yes" : "TrustServerCertificate=no");
  }
  t.login_timeout = kDefaultConnectTimeout;
  if (const auto v = Last(cs, {"Connect Timeout", "Connection Timeout"})) {
    t.login_timeout = ParseSeconds("Connect Timeout", *v);
  }
  if (const auto v = Last(cs, {"Application Name"})) add("APP", "Application Name", *v);
  if (const auto v = Last(cs, {"Workstation ID"})) add("WSID", "Workstation ID", *v);
  if (tds) {
    parts.push_back("TDS_Version=7.4");
    parts.push_back("ClientCharset=UTF-8");
  }

  for (const std::string& p : parts) {
    if (!t.connection_string.empty()) t.connection_string += ';';
    t.connection_string += p;
  }
  EndAfterBraces(t.connection_string);
  return t;
}

std::vector<OdbcAttribute> ParseOdbcAttributes(std::string_view text) {
  // Repeated keywords are all kept, in the order written; FindLast and BuildPassThrough later let
  // the last one win.
  std::vector<OdbcAttribute> out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && (IsBlank(text[i]) || text[i] == ';')) ++i;
    if (i >= n) break;
    const std::size_t start = i;
    while (i < n && text[i] != '=' && text[i] != ';') ++i;
    // Stopping at ';' or at the end of the text means that the segment has no '='; unlike an empty
    // segment, it is an error.
    if (i >= n || text[i] != '=') MalformedAt(start, "a keyword without '='");
    const std::string_view keyword = Trim(text.substr(start, i - start));
    if (keyword.empty()) MalformedAt(start, "a value without a keyword");
    if (!std::all_of(keyword.begin(), keyword.end(), IsKeywordCharacter)) {
      MalformedAt(start, "a keyword holding one of []{}(),;?*!@");
    }
    ++i;
    // "==" would be an '=' in the keyword by the classic rules, and the start of
    // the value by ODBC's: the two readings differ, so neither is taken.
    if (i < n && text[i] == '=') {
      MalformedAt(i, "'==' after a keyword (put a value that starts with '=' in braces)");
    }
    while (i < n && IsBlank(text[i])) ++i;
    OdbcAttribute a;
    a.keyword = std::string(keyword);
    if (i < n && text[i] == '{') {
      a.value = BracedValue(text, i);
    } else if (i < n && (text[i] == '"' || text[i] == '\'')) {
      a.value = QuotedValue(text, i);
    } else {
      // Without a further ';' find returns npos, which min turns into the end of the text.
      const std::size_t end = std::min(text.find(';', i), n);
      a.value = std::string(Trim(text.substr(i, end - i)));
      i = end;
    }
    while (i < n && IsBlank(text[i])) ++i;
    // A bare value ends at ';' or at the end, so only an enclosed one can fail here, as "{a}b"
    // does.
    if (i < n && text[i] != ';') MalformedAt(i, "text after a value in braces or quotes");
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<OdbcTarget> PassThroughTarget(std::string_view text, std::string_view user,
                                            std::string_view password) {
  // Both readings are taken. A string that either of them finds to be an ODBC
  // string must be one by ODBC's rules, which then alone decide its pairs: no
  // quoted or braced value can hide from one reading a pair that the other
  // sees.
  std::optional<std::vector<OdbcAttribute>> odbc;
  std::optional<Error> odbc_error;
  try {
    odbc = ParseOdbcAttributes(text);
  } catch (const Error& e) {
    // Held back and not thrown at once: a classic string may break ODBC's rules, and the failure
    // counts only if the classic reading finds an ODBC string.
    odbc_error = e;
  }
  std::optional<bool> classic_says_odbc;  // none: refused by the classic rules
  try {
    const ConnectionString cs = ConnectionString::Parse(text);
    std::vector<OdbcAttribute> pairs;
    for (const auto& [k, v] : cs.pairs()) pairs.push_back(OdbcAttribute{k, v});
    classic_says_odbc = IsPassThrough(pairs);
  } catch (const Error&) {
    // ODBC's rules alone decide.
  }
  // After a failed parse `odbc` is empty and this is false.
  const bool odbc_says_odbc = odbc && IsPassThrough(*odbc);
  if (!odbc_says_odbc && !classic_says_odbc.value_or(false)) return std::nullopt;
  // From here on at least one reading takes the string for ODBC's, so a failed parse is final.
  // Past this line `odbc` holds a value, which the last statement relies on.
  if (odbc_error) throw *odbc_error;
  // "X={a;Driver=b}" is such a case: the classic rules see a Driver pair, while ODBC's see one
  // value "a;Driver=b" and no source. When the classic rules refused the string there is nothing
  // to compare.
  if (classic_says_odbc && *classic_says_odbc != odbc_says_odbc) {
    Bad("Format of the initialization string is not valid: it reads as an ODBC string by one "
        "of the classic rules and ODBC's and not by the other (a value in braces or quotes "
        "hides a keyword).");
  }
  return BuildPassThrough(std::move(*odbc), user, password);
}

}  // namespace qel::db::odbc
