// What the fuzzers share: how a broken property ends the run, and the
// recognisable value that stands for a password in their inputs.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qel::fuzz {

// Ends the run as a crash, so that libFuzzer keeps the input. The message
// names the property only: the strings involved may hold a password.
inline void Require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", property);
  std::abort();
}

// No text of this program contains it, so finding it in a message means a
// password was quoted.
inline constexpr std::string_view kPasswordMark = "Pw7qZx4Mark";

// `text` with every occurrence of the mark taken out, so that an input does
// not hold the mark where it is not a password.
inline std::string WithoutPasswordMark(std::string_view text) {
  std::string out(text);
  for (std::size_t at = out.find(kPasswordMark); at != std::string::npos;
       at = out.find(kPasswordMark)) {
    out.erase(at, kPasswordMark.size());
  }
  return out;
}

// `value` with the mark in its middle.
inline std::string WithPasswordMark(std::string_view value) {
  const std::size_t half = value.size() / 2;
  std::string out(value.substr(0, half));
  out += kPasswordMark;
  out += value.substr(half);
  return out;
}

inline bool Contains(std::string_view text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

}  // namespace qel::fuzz
