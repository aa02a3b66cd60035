// Where a statement may run is read from its first word alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/pool/placement.hpp"

namespace korvel::db::detail {
namespace {

// Turns a Placement into its name so that EXPECT_STREQ failures print words rather than enum
// values; "?" covers any value outside the three listed.
const char* name_of(Placement p) {
  switch (p) {
    case Placement::read:
      return "read";
    case Placement::short_write:
      return "short_write";
    case Placement::blocking:
      return "blocking";
  }
  return "?";
}

TEST(Placement, FirstWordDecidesInAndOutsideATransaction) {
  // One statement with the placement it should get outside a transaction and the one it should get
  // inside.
  struct Case {
    std::string sql;
    Placement outside;
    Placement inside;
  };
  // Case and leading whitespace are ignored; INSERT and UPDATE drop to short_write only inside a
  // transaction, while DELETE, WITH, "INSERTS" and the empty string stay blocking.
  const std::vector<Case> cases = {
      {"SELECT * FROM kr_users", Placement::read, Placement::read},
      {"  \n\tselect 1", Placement::read, Placement::read},
      {"SELECT1", Placement::read, Placement::read},  // the word ends at the first non-letter
      {"INSERT INTO kr_events VALUES($1)", Placement::blocking, Placement::short_write},
      {"update kr_users SET revision=revision+1", Placement::blocking, Placement::short_write},
      {"DELETE FROM kr_bundles", Placement::blocking, Placement::blocking},
      {"COMMIT", Placement::blocking, Placement::blocking},
      {"ROLLBACK", Placement::blocking, Placement::blocking},
      {"PRAGMA wal_checkpoint", Placement::blocking, Placement::blocking},
      {"WITH x AS (SELECT 1) SELECT * FROM x", Placement::blocking, Placement::blocking},
      {"INSERTS", Placement::blocking, Placement::blocking},
      {"", Placement::blocking, Placement::blocking},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // The second argument of placement_of says whether a transaction is open.
    EXPECT_STREQ(name_of(placement_of(c.sql, false)), name_of(c.outside));
    EXPECT_STREQ(name_of(placement_of(c.sql, true)), name_of(c.inside));
    // is_select must agree with a read placement outside a transaction, so "SELECT1" counts as a
    // select and the WITH query does not.
    EXPECT_EQ(is_select(c.sql), c.outside == Placement::read);
  }
}

}  // namespace
}  // namespace korvel::db::detail
