#pragma once
// The values a statement takes and gives: typed parameters, and result rows whose columns are
// read by name, strict about NULL and kinds. The same on both engines.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace korvel::db {

// The engine a pool, a connection and the SQL sent to it are for.
enum class Kind { sqlite, postgres };

// Raw bytes, to keep binary values apart from text.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One statement parameter.
class Param {
 public:
  Param(std::nullptr_t) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Param(I v) : value_(static_cast<std::int64_t>(v)) {}
  Param(std::string v) : value_(std::move(v)) {}
  Param(std::string_view v) : value_(std::string(v)) {}
  Param(const char* v) : value_(std::string(v)) {}
  Param(Blob v) : value_(std::move(v)) {}
  // Guards against a bool silently becoming an integer or a pointer becoming text.
  Param(bool) = delete;

  using Storage = std::variant<std::monostate, std::int64_t, std::string, Blob>;
  const Storage& storage() const noexcept { return value_; }

 private:
  Storage value_;
};

using Params = std::vector<Param>;

template <class... A>
Params make_params(A&&... args) {
  Params p;
  p.reserve(sizeof...(A));
  (p.emplace_back(std::forward<A>(args)), ...);
  return p;
}

// One column value of a result row.
class Value {
 public:
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

  Value() = default;
  explicit Value(Storage s) : value_(std::move(s)) {}

  bool is_null() const noexcept { return value_.index() == 0; }
  // Strict accessors: a NULL or a value of another kind throws a Failure naming `what`.
  std::int64_t int64(std::string_view what = "value") const;
  const std::string& text(std::string_view what = "value") const;
  const Blob& blob(std::string_view what = "value") const;
  // The text moved out, leaving this value empty; strict as text().
  std::string take_text(std::string_view what = "value");
  const Storage& storage() const noexcept { return value_; }
  // "NULL", "integer", "real", "text" or "blob".
  const char* kind_name() const noexcept;

 private:
  Storage value_;
};

// One result row; columns are looked up by name, so extra columns and another order are fine.
class Row {
 public:
  Row() : names_(std::make_shared<const std::vector<std::string>>()) {}
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  std::size_t size() const noexcept { return values_.size(); }
  const Value& at(std::size_t i) const;
  // Throws a Failure naming the column when it is missing.
  const Value& value(std::string_view column) const;
  bool has(std::string_view column) const;

  std::string text(std::string_view column) const { return value(column).text(column); }
  // The column's text moved out of the row, for decoders that own the row: a large value
  // (a bundle body) is not copied.
  std::string take_text(std::string_view column);
  std::int64_t int64(std::string_view column) const { return value(column).int64(column); }
  std::string blob(std::string_view column) const { return value(column).blob(column).bytes; }
  bool is_null(std::string_view column) const { return value(column).is_null(); }
  // The columns after `marker`, moved out into a row of their own, so that each table's decoder
  // reads its part of a joined row; throws a Failure naming the marker when it is missing.
  Row take_after(std::string_view marker);

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

}  // namespace korvel::db
