#pragma once
// Where the pool lets a statement run, read from its first word alone: the hand-off to the
// blocking pool and back costs more than a short statement, so short ones run inline on the
// calling I/O thread.
//
// Inline, SQLite neither waits for a lock nor runs a read past the pool's inline limit; either
// case stops the statement before it had any effect and it runs again on the blocking pool.
// Writes run inline only inside a transaction and only as INSERT or UPDATE (row-sized work, no
// commit); DELETE (it may cascade), COMMIT and ROLLBACK (they sync and may checkpoint),
// autocommit writes, pragmas, streams, connecting and closing always run on the blocking pool.
#include <string_view>

namespace korvel::db::detail {

enum class Placement { read, short_write, blocking };

// A SELECT may go to a reader, and on PostgreSQL may carry the check of a reused connection.
bool is_select(std::string_view sql);
Placement placement_of(std::string_view sql, bool in_transaction);

}  // namespace korvel::db::detail
