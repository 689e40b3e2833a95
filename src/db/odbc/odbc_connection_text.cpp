/*
 * Turns connection strings into the text an ODBC driver reads, by two routes. PassThroughTarget
 * reads a string by ODBC's rules and by the classic ones, decides whether it is an ODBC string,
 * and has BuildPassThrough settle its keywords. TranslateAdoToOdbc maps classic keywords to those
 * of the driver chosen by ChooseSqlServerDriver. Both fill an OdbcTarget with the string, the
 * login timeout if one was given and the passwords to mask. Values pass through Braced, which
 * encloses them in the way the driver reads braces, or refuses them.
 */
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

// The value in braces, or nullopt when it can stand bare.
std::optional<std::string> Braced(std::string_view display, std::string_view value,
                                  BraceRule rule) {
  // A driver that reads the string as terminated text would stop at a NUL and lose the pairs after
  // it.
  if (value.find('\0') != std::string_view::npos) {
    Bad(std::string(display) + ": the value holds a NUL character.");
  }
  // A bare ';' would end the value early, and blanks at its ends would be trimmed away by the
  // reader. An empty value stays bare, and testing for it first keeps front() and back() valid.
  const bool needs_braces = value.find_first_of(";{}") != std::string_view::npos ||
                            (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back())));
  if (!needs_braces) return std::nullopt;
  std::string out = "{";
  if (rule == BraceRule::kPlain) {
    // Without '}' in the value the readings of braces agree: "a;b" becomes "{a;b}".
    if (value.find('}') != std::string_view::npos) {
      Bad(std::string(display) +
          ": the value holds '}', which cannot be given safely to a driver whose reading of "
          "braces is not known; name the driver with Driver= (FreeTDS or ODBC Driver 18 for "
          "SQL Server), or change the value.");
    }
    out += value;
  } else if (rule == BraceRule::kFreeTds) {
    // "p}q" passes and is written as "{p}q}", whereas "p};q" and "pq}" are refused. back() is
    // valid because an empty value has already returned above.
    if (value.find("};") != std::string_view::npos || value.back() == '}') {
      Bad(std::string(display) +
          ": the value cannot be given to the FreeTDS driver, which cannot read a value "
          "that holds \"};\" or ends in \"}\". Change the value, or install ODBC Driver 18 "
          "for SQL Server.");
    }
    out += value;
  } else {
    // Doubles each '}' so that only the last one closes the value: "a}b" becomes "{a}}b}".
    for (char c : value) {
      out.push_back(c);
      if (c == '}') out.push_back('}');
    }
  }
  out.push_back('}');
  return out;
}

std::string Pair(std::string_view keyword, std::string_view display, std::string_view value,
                 BraceRule rule) {
  // `display` appears only in error messages and `keyword` only in the result, so an error can
  // name Password while the driver receives PWD.
  std::optional<std::string> braced = Braced(display, value, rule);
  return std::string(keyword) + "=" + (braced ? *braced : std::string(value));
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
      // The inner pairs take the place of the attribute that carried them, so a DSN written after
      // Extended Properties wins over one inside it, and one written before it loses.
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
    // Lower-case keywords make "dsn" and "DSN" one entry; the stored position lets a later pair
    // overwrite the earlier one without moving it.
    const auto [it, added] = position.try_emplace(LowerAscii(a.keyword), kept.size());
    if (added) {
      kept.push_back(std::move(a));
    } else {
      kept[it->second] = std::move(a);
    }
  };
  for (OdbcAttribute& a : expanded) {
    // These keywords address the classic library, not the ODBC driver, so they end here.
    if (IsKeyword(a, {"Provider", "Persist Security Info", "Prompt", "Mode", "OLE DB Services"})) {
      continue;
    }
    if (IsKeyword(a, {"Connect Timeout", "Connection Timeout"})) {
      // The timeout travels beside the string in the target and is not written into it.
      t.login_timeout = ParseSeconds(a.keyword, a.value);
      continue;
    }
    // Renaming comes before keep, so that synonyms meet under one keyword: "User ID=a;UID=b"
    // leaves the single pair UID=b.
    if (IsKeyword(a, {"User ID"})) a.keyword = "UID";
    if (IsKeyword(a, {"Password"})) a.keyword = "PWD";
    if (IsKeyword(a, {"Initial Catalog"})) a.keyword = "DATABASE";
    if (IsKeyword(a, {"Data Source"})) a.keyword = "DSN";
    keep(std::move(a));
  }
  // The arguments are kept last and so replace what the string says; an empty argument leaves the
  // string's own value in force.
  if (!user.empty()) keep(OdbcAttribute{"UID", std::string(user)});
  if (!password.empty()) keep(OdbcAttribute{"PWD", std::string(password)});

  // This runs after the arguments are in, so a password given separately is listed for masking
  // too. It must also precede the writing below, which needs t.driver to choose the brace rule.
  for (const OdbcAttribute& a : kept) {
    if (IsKeyword(a, {"Driver"})) t.driver = a.value;
    if (IsKeyword(a, {"DSN"})) t.dsn = a.value;
    if (IsKeyword(a, {"PWD"}) && !a.value.empty()) t.secrets.push_back(a.value);
  }
  // Tested after the renaming, because a Data Source counts as a DSN only from then on.
  if (!NamesSource(kept)) {
    Bad("Provider=MSDASQL needs DSN=, Driver= or FileDSN= to name the ODBC data source.");
  }
  // Every value is written anew for the driver that reads it, so that the
  // driver reads exactly the values read here.
  const BraceRule rule = RuleOfDriver(t.driver);
  for (const OdbcAttribute& a : kept) {
    if (!t.connection_string.empty()) t.connection_string += ';';
    if (IsKeyword(a, {"Driver"})) {
      // The driver's name always in braces; one holding '}' is refused.
      const std::optional<std::string> braced = Braced(a.keyword, a.value, BraceRule::kPlain);
      // Braced gives nullopt for a name that could stand bare, and the braces are then added here:
      // FreeTDS becomes Driver={FreeTDS}.
      t.connection_string += a.keyword + "=" + braced.value_or("{" + a.value + "}");
    } else {
      t.connection_string += Pair(a.keyword, a.keyword, a.value, rule);
    }
  }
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

OdbcTarget TranslateAdoToOdbc(const ConnectionString& cs, const SqlServerDriver& driver) {
  // Pairs are gathered in `parts` and joined at the end. Only keywords asked for below have an
  // effect; the others in `cs` are passed over without an error.
  const BraceRule rule = driver.braces();
  const bool tds = driver.is_freetds;
  std::vector<std::string> parts;
  auto add = [&](std::string_view keyword, std::string_view display, std::string_view value) {
    parts.push_back(Pair(keyword, display, value, rule));
  };

  OdbcTarget t;
  t.driver = driver.name;
  // Written without Braced: a name from ChooseSqlServerDriver equals one of its known names, and
  // none of those holds a brace.
  parts.push_back("Driver={" + driver.name + "}");

  // Without any server keyword the text is empty, which ParseServer reads as localhost.
  const ServerAddress server = ParseServer(
      Last(cs, {"Data Source", "Server", "Address", "Addr", "Network Address"}).value_or(""));
  // FreeTDS takes the port as a keyword of its own, the other drivers after a comma in Server. A
  // port makes the instance name unnecessary, so it is then left out: "db1\sales,1500" gives
  // "Server=db1;Port=1500" for FreeTDS and "Server=db1,1500" for the others.
  if (tds) {
    std::string s = server.host;
    if (!server.instance.empty() && !server.port) s += "\\" + server.instance;
    add("Server", "Data Source", s);
    if (server.port) parts.push_back("Port=" + std::to_string(*server.port));
  } else {
    std::string s = server.host;
    if (server.port) {
      s += "," + std::to_string(*server.port);
    } else if (!server.instance.empty()) {
      s += "\\" + server.instance;
    }
    add("Server", "Data Source", s);
  }

  if (const auto db = Last(cs, {"Initial Catalog", "Database"}))
    add("Database", "Initial Catalog", *db);

  // An integrated login leaves out User ID and Password altogether, even when the string holds
  // them, so the driver is given one kind of login only.
  if (ParseIntegrated(cs)) {
    parts.push_back(tds ? "Trusted_Connection=Yes" : "Trusted_Connection=yes");
  } else {
    if (const auto uid = Last(cs, {"User ID", "UID"})) add("UID", "User ID", *uid);
    if (const auto pwd = Last(cs, {"Password", "PWD"})) {
      add("PWD", "Password", *pwd);
      // An empty password is still written as PWD= but is not listed, as it leaves nothing to
      // mask.
      if (!pwd->empty()) t.secrets.push_back(*pwd);
    }
  }

  // Without the keyword nothing is written, and the driver's own default applies.
  if (const auto v = Last(cs, {"Encrypt", "Use Encryption for Data"})) {
    const Encryption e = ParseEncrypt(*v);
    if (tds) {
      if (e == Encryption::kStrict) {
        Bad("Encrypt=strict is not offered by the FreeTDS driver; use Encrypt=true, or install "
            "ODBC Driver 18 for SQL Server.");
      }
      // In FreeTDS "require" fails when the server offers no encryption, while "request" goes on
      // without it. Encrypt=false therefore still encrypts where the server can.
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
    // The value is checked before the driver is looked at, so a misspelt one is refused with
    // FreeTDS as well.
    const std::optional<bool> b = ParseBool(*v);
    if (!b) Bad("TrustServerCertificate: the value must be true or false.");
    // FreeTDS checks a certificate only against a CA file of its own
    // configuration; it has no keyword for this.
    if (!tds) parts.push_back(*b ? "TrustServerCertificate=yes" : "TrustServerCertificate=no");
  }
  if (const auto v = Last(cs, {"Connect Timeout", "Connection Timeout"})) {
    t.login_timeout = ParseSeconds("Connect Timeout", *v);
  }
  if (const auto v = Last(cs, {"Application Name"})) add("APP", "Application Name", *v);
  if (const auto v = Last(cs, {"Workstation ID"})) add("WSID", "Workstation ID", *v);
  if (tds) {
    // FreeTDS would otherwise take both settings from its configuration or its defaults, and these
    // can differ between machines.
    parts.push_back("TDS_Version=7.4");
    parts.push_back("ClientCharset=UTF-8");
  }

  for (const std::string& p : parts) {
    if (!t.connection_string.empty()) t.connection_string += ';';
    t.connection_string += p;
  }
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
