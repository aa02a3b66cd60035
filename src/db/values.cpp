// Typed access to the values of a result row, strict about NULL and kinds.
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "db/values.hpp"
#include "support/failure.hpp"

namespace korvel::db {
namespace {

// A NULL gets its own message because a null column has no kind to report. Other values name their
// kind, as in "column `created` holds text, expected integer".
[[noreturn]] void wrong_kind(std::string_view what, const Value& v, const char* expected) {
  if (v.is_null()) throw support::Failure("column `" + std::string(what) + "` is NULL, expected " + expected);
  throw support::Failure("column `" + std::string(what) + "` holds " + v.kind_name() + ", expected " + expected);
}

}  // namespace

std::int64_t Value::int64(std::string_view what) const {
  // Only the exact variant alternative is accepted, with no conversion: a real 3.0 is refused as
  // an integer, and an integer is refused as text.
  if (auto* i = std::get_if<std::int64_t>(&value_)) return *i;
  wrong_kind(what, *this, "integer");
}

const std::string& Value::text(std::string_view what) const {
  if (auto* s = std::get_if<std::string>(&value_)) return *s;
  wrong_kind(what, *this, "text");
}

std::string Value::take_text(std::string_view what) {
  // The variant still holds a (moved-from) string afterwards, so a later read of this value does
  // not throw.
  if (auto* s = std::get_if<std::string>(&value_)) return std::move(*s);
  wrong_kind(what, *this, "text");
}

const Blob& Value::blob(std::string_view what) const {
  if (auto* b = std::get_if<Blob>(&value_)) return *b;
  wrong_kind(what, *this, "blob");
}

const char* Value::kind_name() const noexcept {
  // The indices follow the order of Storage: monostate, int64, double, string, Blob. The only
  // remaining index, 4, is the blob.
  switch (value_.index()) {
    case 0:
      return "NULL";
    case 1:
      return "integer";
    case 2:
      return "real";
    case 3:
      return "text";
    default:
      return "blob";
  }
}

const Value& Row::at(std::size_t i) const {
  if (i >= values_.size()) throw support::Failure("column index " + std::to_string(i) + " out of range");
  return values_[i];
}

bool Row::has(std::string_view column) const {
  // Only the names are searched here, while value() also stops at the number of values.
  for (const auto& n : *names_) {
    if (n == column) return true;
  }
  return false;
}

const Value& Row::value(std::string_view column) const {
  // The first column of a name wins, so in a joined row with two `id` columns this finds the
  // earlier one. take_after is there to split such rows.
  for (std::size_t i = 0; i < names_->size() && i < values_.size(); ++i) {
    if ((*names_)[i] == column) return values_[i];
  }
  throw support::Failure("no column `" + std::string(column) + "` in the result");
}

// With the columns a,b,m,c,d and the marker m, the new row gets c,d and this row keeps the values
// a,b. Lookups here stop at the values' count, so c and d are no longer found in this row.
Row Row::take_after(std::string_view marker) {
  for (std::size_t i = 0; i < names_->size() && i < values_.size(); ++i) {
    if ((*names_)[i] != marker) continue;
    const auto from = static_cast<std::ptrdiff_t>(i + 1);
    auto names = std::make_shared<std::vector<std::string>>(names_->begin() + from, names_->end());
    std::vector<Value> values(std::make_move_iterator(values_.begin() + from), std::make_move_iterator(values_.end()));
    values_.resize(i);
    return Row(std::move(names), std::move(values));
  }
  throw support::Failure("no column `" + std::string(marker) + "` in the result");
}

// value() hands back a const reference, but the Value lives in this non-const row's values_, so
// the cast lets take_text move the text out.
std::string Row::take_text(std::string_view column) { return const_cast<Value&>(value(column)).take_text(column); }

}  // namespace korvel::db
