#pragma once
// Where a table's statement runs: the pool (a connection taken for that statement alone), a
// held connection or an open transaction. The per-table calls take one of these first, so a
// handler runs the same call inside or outside its transaction. The calls a write job makes take
// its Batch instead, from the same body (face.hpp).
#include <boost/asio/awaitable.hpp>
#include <variant>

#include "db/pool.hpp"

namespace korvel::db {

class Access : public StatementCalls<Access> {
 public:
  Access(DbPool& pool) : target_(&pool) {}
  Access(SqlRunner& runner) : target_(&runner) {}

  Kind kind() const {
    return std::visit([](auto* target) { return target->kind(); }, target_);
  }

  boost::asio::awaitable<std::uint64_t> execute_with(std::string sql, Params params) {
    return std::visit([&](auto* target) { return target->execute_with(std::move(sql), std::move(params)); }, target_);
  }
  boost::asio::awaitable<std::optional<Row>> fetch_optional_with(std::string sql, Params params) {
    return std::visit([&](auto* target) { return target->fetch_optional_with(std::move(sql), std::move(params)); },
                      target_);
  }
  boost::asio::awaitable<std::vector<Row>> fetch_all_with(std::string sql, Params params) {
    return std::visit([&](auto* target) { return target->fetch_all_with(std::move(sql), std::move(params)); }, target_);
  }

 private:
  std::variant<DbPool*, SqlRunner*> target_;
};

}  // namespace korvel::db
