#pragma once

#include <regex>
#include <string>

#include <gmock/gmock.h>

namespace orvo::test {

// The whole text matches an ECMAScript regular expression; unlike MatchesRegex, the same on
// every platform (GoogleTest built with mingw knows only a few simple forms).
MATCHER_P(FullyMatches, pattern, "matches /" + std::string(pattern) + "/") {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

// Some part of the text matches an ECMAScript regular expression.
MATCHER_P(ContainsMatch, pattern, "contains a match of /" + std::string(pattern) + "/") {
  return std::regex_search(std::string(arg), std::regex(pattern));
}

}  // namespace orvo::test
