/*
 * Runs one pool statement to its end on the calling thread, collecting rows or the change count as
 * its Want asks.
 */
#include "db/pool/statement.hpp"

#include <iterator>

#include "db/drivers/driver.hpp"

namespace korvel::db::detail {

Outcome run_through(driver::Connection& c, const Statement& st) {
  Outcome out;
  c.start(st.sql, st.params);
  // first_row reads a single row and then calls discard; changes stays 0 for it.
  if (st.want == Want::first_row) {
    out.rows = c.next_rows(1);
    c.discard();
    return out;
  }
  while (c.statement_open()) {
    auto rows = c.next_rows(256);
    if (st.want == Want::all_rows) {
      out.rows.insert(out.rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
  }
  out.changes = c.changes();
  return out;
}

}  // namespace korvel::db::detail
