// Passwords of a connection string, and their masking in texts.
//
// Every error that reaches the user through a connection passes through
// MaskSecrets with the secrets of the string the connection was opened with,
// whichever provider or driver wrote the text. SecretsOf reads the string by
// every grammar that a provider might apply, and also inside quoted and
// braced values, so that a password stays masked even in a string that some
// reading takes apart differently.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/error.h"

namespace qel::db {

// The values of the password keywords (Password, PWD, and any keyword that
// names a password) of `connection_string`, read by the classic rules, by
// ODBC's rules and by a plain scan, and likewise inside every value that is
// itself a connection string. Never throws: a malformed string still gives
// what a scan finds.
std::vector<std::string> SecretsOf(std::string_view connection_string);

// Replaces by "****" every occurrence in `text` of each secret of at least 4
// bytes (shorter ones would mask ordinary words), however a server or driver
// shows it:
//  - in any case: letters compare without case (ASCII, Latin-1, Latin
//    Extended-A, Greek, Cyrillic), as a server that lower-cases a name gives
//    it back;
//  - quoted, with the quote doubled inside: ' and " of strings and names,
//    ] of bracketed names;
//  - cut: a prefix of at least 8 characters that ends the text or one of its
//    lines, or stands before a closing quote (' " ] ` and the typographic
//    ones) or before "..." or an ellipsis, as a message shows a long value cut
//    short.
// Occurrences that overlap or touch become one mask.
void MaskSecrets(std::string& text, const std::vector<std::string>& secrets);

// `e` with its description masked.
Error Masked(const Error& e, const std::vector<std::string>& secrets);

}  // namespace qel::db
