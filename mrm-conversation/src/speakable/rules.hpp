#pragma once
// Rewrites that turn the numbers, versions, commit ids, units, status codes,
// symbols and identifiers of developer text into words. Each rule maps a
// whole text to a new text; the speakable transform runs them in order.
#include <cstdint>
#include <string>
#include <string_view>

namespace mrm::conv::speakable {

// Words of n modulo 100: "seven", "forty", "ninety-nine".
std::string number_words(std::uint64_t n);
// A three-digit status code: 200 "two hundred", 404 "four oh four",
// 422 "four twenty-two".
std::string status_words(unsigned n);

namespace rules {

std::string diff_stat(std::string_view t);     // "+12 −3" -> "12 lines added, 3 removed"
std::string pkg_version(std::string_view t);   // "mylib@v2.0" -> "mylib version 2.0"
std::string v_version(std::string_view t);     // "v2.1.0" -> "version 2.1.0"
std::string hex_ids(std::string_view t);       // commit ids removed
std::string literals(std::string_view t);      // "->", "=>", ">=", "<=", " - ", "…"
std::string symbol_words(std::string_view t);  // "%", "&", dashes, arrows, check marks, emoji
std::string tilde_num(std::string_view t);     // "~5" -> "about 5"
std::string times(std::string_view t);         // "3x" -> "3 times"
std::string http_status(std::string_view t);   // "returned 404" -> "returned four oh four"
std::string units(std::string_view t);         // "5ms" -> "5 milliseconds"
std::string snake(std::string_view t);         // "MAX_RETRY_COUNT" -> "max retry count"
std::string camel_words(std::string_view t);   // "getUser" -> "get user"
std::string markup_chars(std::string_view t);  // markup signs to spaces, brackets to commas

// The same rules rewriting the text in place: a text without what a rule
// needs is left as it is, without a copy.
namespace in_place {
void diff_stat(std::string& t);
void pkg_version(std::string& t);
void v_version(std::string& t);
void hex_ids(std::string& t);
void literals(std::string& t);
void symbol_words(std::string& t);
void tilde_num(std::string& t);
void times(std::string& t);
void http_status(std::string& t);
void units(std::string& t);
void snake(std::string& t);
void camel_words(std::string& t);
void markup_chars(std::string& t);
}  // namespace in_place
}  // namespace rules
}  // namespace mrm::conv::speakable
