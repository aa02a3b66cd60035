#pragma once
// What a call of the pool wants of its one statement, and what it gets back: every call of the
// public handles collects one Outcome, wherever its statement runs.
#include <cstdint>
#include <string>
#include <vector>

#include "db/values.hpp"

namespace korvel::db::driver {
class Connection;
}

namespace korvel::db::detail {

enum class Want { changes, first_row, all_rows };

struct Outcome {
  std::uint64_t changes = 0;
  std::vector<Row> rows;
};

struct Statement {
  Want want;
  std::string sql;
  Params params;
};

// The statement run to its end on the calling thread; it can run again from the start when an
// inline run was deferred.
Outcome run_through(driver::Connection& c, const Statement& st);

}  // namespace korvel::db::detail
