// An ODBC driver of the tests' own, as small as unixODBC's driver manager lets
// it be: it writes the connection string that it receives, and its own name
// (RECORDER_NAME), to the file named by QEL_ODBC_RECORDING (appending a
// record), and refuses every connection. The tests load it through a private
// odbcinst.ini to see which library the driver manager chose and what string
// it passed on.
//
// A record is: "library=NAME\n", "length=N\n" (bytes of the string), the
// string as UTF-8 (from SQLDriverConnectW's UTF-16) and "\n".
#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef RECORDER_NAME
#error RECORDER_NAME names this copy of the driver
#endif

// C linkage keeps the entry points' names unmangled, and default visibility keeps them exported
// even in a build that hides symbols, so the driver manager can look each one up by name.
#define EXPORT extern "C" __attribute__((visibility("default")))

// One layout serves all handle types, so SQLFreeHandle can release a handle without looking at its
// type.
struct handle {
  int type;
};

namespace {
// Append mode keeps the records of earlier attempts. The length goes before the string so that a
// reader can take exactly that many bytes, even when the string contains a newline. With no path
// set, or a file that does not open, nothing is written and the caller is not told.
void record(const char* utf8, size_t length) {
  const char* path = getenv("QEL_ODBC_RECORDING");
  if (!path || !*path) return;
  FILE* f = fopen(path, "ab");
  if (!f) return;
  fprintf(f, "library=%s\nlength=%zu\n", RECORDER_NAME, length);
  fwrite(utf8, 1, length, f);
  fputc('\n', f);
  fclose(f);
}

// Writes `cp` as one to four bytes at `*p` and moves `*p` past them; the caller must have made
// room. U+00E9, for example, takes the second branch: 0xE9 >> 6 is 3, giving 0xC3, and the low six
// bits 0x29 give 0xA9.
void put_utf8(unsigned long cp, char** p) {
  unsigned char* o = (unsigned char*)*p;
  if (cp < 0x80) {
    *o++ = (unsigned char)cp;
  } else if (cp < 0x800) {
    *o++ = (unsigned char)(0xC0 | (cp >> 6));
    *o++ = (unsigned char)(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = (unsigned char)(0xE0 | (cp >> 12));
    *o++ = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
    *o++ = (unsigned char)(0x80 | (cp & 0x3F));
  } else {
    *o++ = (unsigned char)(0xF0 | (cp >> 18));
    *o++ = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
    *o++ = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
    *o++ = (unsigned char)(0x80 | (cp & 0x3F));
  }
  *p = (char*)o;
}

}  // namespace

EXPORT SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
  (void)input;
  auto* h = static_cast<handle*>(calloc(1, sizeof(handle)));
  if (!h) return SQL_ERROR;
  h->type = type;
  *output = h;
  return SQL_SUCCESS;
}

EXPORT SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE handle) {
  (void)type;
  free(handle);
  return SQL_SUCCESS;
}

// Attributes are accepted and dropped, here and in the connection setters below, so that setup
// does not fail before the connection string arrives.
EXPORT SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV env, SQLINTEGER attr, SQLPOINTER value,
                                       SQLINTEGER length) {
  (void)env, (void)attr, (void)value, (void)length;
  return SQL_SUCCESS;
}

EXPORT SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC dbc, SQLINTEGER attr, SQLPOINTER value,
                                           SQLINTEGER length) {
  (void)dbc, (void)attr, (void)value, (void)length;
  return SQL_SUCCESS;
}

EXPORT SQLRETURN SQL_API SQLSetConnectAttrW(SQLHDBC dbc, SQLINTEGER attr, SQLPOINTER value,
                                            SQLINTEGER length) {
  (void)dbc, (void)attr, (void)value, (void)length;
  return SQL_SUCCESS;
}

EXPORT SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC dbc, SQLHWND window, SQLWCHAR* in,
                                           SQLSMALLINT in_length, SQLWCHAR* out,
                                           SQLSMALLINT out_max, SQLSMALLINT* out_length,
                                           SQLUSMALLINT completion) {
  (void)dbc, (void)window, (void)out, (void)out_max, (void)out_length, (void)completion;
  // Counted in SQLWCHAR units, not bytes. A zero length leaves `n` at 0, which still yields a
  // record, with "length=0".
  size_t n = 0;
  if (in_length == SQL_NTS) {
    while (in[n]) ++n;
  } else if (in_length > 0) {
    n = (size_t)in_length;
  }
  // Four bytes a unit covers put_utf8's longest output. The extra byte keeps the size above zero
  // for an empty string, since malloc(0) may return null and would look like a failure.
  char* text = static_cast<char*>(malloc(4 * n + 1));
  if (!text) return SQL_ERROR;
  char* p = text;
  for (size_t i = 0; i < n; ++i) {
    unsigned long u = in[i];
    // `i + 1 < n` keeps the look-ahead inside the string. A surrogate without its partner is
    // passed on alone and becomes three bytes.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + ((unsigned long)in[i + 1] - 0xDC00);
      ++i;
    }
    put_utf8(u, &p);
  }
  record(text, (size_t)(p - text));
  free(text);
  return SQL_ERROR;
}

// The narrow variant records the bytes as they come, with no conversion.
EXPORT SQLRETURN SQL_API SQLDriverConnect(SQLHDBC dbc, SQLHWND window, SQLCHAR* in,
                                          SQLSMALLINT in_length, SQLCHAR* out, SQLSMALLINT out_max,
                                          SQLSMALLINT* out_length, SQLUSMALLINT completion) {
  (void)dbc, (void)window, (void)out, (void)out_max, (void)out_length, (void)completion;
  const size_t n = in_length == SQL_NTS ? strlen((const char*)in) : (size_t)in_length;
  record((const char*)in, n);
  return SQL_ERROR;
}

EXPORT SQLRETURN SQL_API SQLDisconnect(SQLHDBC dbc) {
  (void)dbc;
  return SQL_SUCCESS;
}

// SQL_NO_DATA tells the caller that there is no diagnostic record, so the output arguments stay
// unwritten.
EXPORT SQLRETURN SQL_API SQLGetDiagRecW(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT number,
                                        SQLWCHAR* state, SQLINTEGER* native, SQLWCHAR* text,
                                        SQLSMALLINT max, SQLSMALLINT* length) {
  (void)type, (void)handle, (void)number, (void)state, (void)native, (void)text, (void)max,
      (void)length;
  return SQL_NO_DATA;
}

EXPORT SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT number,
                                       SQLCHAR* state, SQLINTEGER* native, SQLCHAR* text,
                                       SQLSMALLINT max, SQLSMALLINT* length) {
  (void)type, (void)handle, (void)number, (void)state, (void)native, (void)text, (void)max,
      (void)length;
  return SQL_NO_DATA;
}
