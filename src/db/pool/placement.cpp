/*
 * Sorts a statement by its first keyword: leading whitespace is skipped, the run of letters after
 * it is taken as the word, and that word is compared with an upper-case keyword without regard to
 * case.
 */
#include "db/pool/placement.hpp"

#include <cctype>

namespace korvel::db::detail {
namespace {

std::string_view first_word(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  // The word ends at the first non-letter, so "  select*" gives "select". Empty or all-space text
  // gives an empty word, which matches no keyword and lands on blocking.
  return sql.substr(i, j - i);
}

bool word_is(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(word[i])) != upper[i]) return false;
  }
  return true;
}

}  // namespace

bool is_select(std::string_view sql) { return word_is(first_word(sql), "SELECT"); }

Placement placement_of(std::string_view sql, bool in_transaction) {
  auto word = first_word(sql);
  if (word_is(word, "SELECT")) return Placement::read;
  // Outside a transaction an INSERT or UPDATE commits on its own, so it goes to the blocking pool.
  if (in_transaction && (word_is(word, "INSERT") || word_is(word, "UPDATE"))) return Placement::short_write;
  return Placement::blocking;
}

}  // namespace korvel::db::detail
