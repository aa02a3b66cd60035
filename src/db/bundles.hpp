#pragma once
// The encrypted bundles table kr_bundles: one row per user and namespace, the body kept as the
// envelope text the client sent.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/access.hpp"

namespace korvel::db {

struct Bundle {
  std::string user_id;
  std::string namespace_;  // column "namespace"
  std::int64_t generation = 0;
  std::string body;
  std::int64_t byte_size = 0;
  std::string device_id;
  std::int64_t updated = 0;

  bool operator==(const Bundle&) const = default;
};

// What an upload or a deletion checks of the stored bundle, read from the index that covers it
// without touching the body.
struct BundleState {
  std::int64_t generation = 0;
  std::int64_t byte_size = 0;
};

// The statements that must be answered from kr_bundles_sizes alone (the schema tests check their
// plans).
inline constexpr std::string_view used_bytes_sql =
    "SELECT CAST(COALESCE(SUM(byte_size),0) AS BIGINT) FROM kr_bundles WHERE user_id=$1";
inline constexpr std::string_view bundle_state_sql =
    "SELECT generation,byte_size FROM kr_bundles WHERE user_id=$1 AND namespace=$2";

Bundle bundle_from_row(const Row& row);
// Moves the body out of the row rather than copying it.
Bundle bundle_from_row(Row&& row);

boost::asio::awaitable<std::optional<Bundle>> find_bundle(Access db, std::string_view user_id,
                                                          std::string_view namespace_);
boost::asio::awaitable<std::optional<BundleState>> find_bundle_state(Access db, std::string_view user_id,
                                                                     std::string_view namespace_);
// Inserts the bundle or replaces the one of its user and namespace. The body is moved into the
// statement: keep `bundle` alive until the call completes (a named variable, not a temporary).
boost::asio::awaitable<void> store_bundle(Access db, Bundle&& bundle);
// The same calls inside a write_transaction.
std::optional<BundleState> find_bundle_state(Batch& db, std::string_view user_id, std::string_view namespace_);
void store_bundle(Batch& db, Bundle&& bundle);
void delete_bundle(Batch& db, std::string_view user_id, std::string_view namespace_);
std::int64_t used_bytes(Batch& db, std::string_view user_id);
// A plain insert of the row as given (restores): a second row for the same user and namespace
// is refused.
boost::asio::awaitable<void> insert_bundle(Access db, const Bundle& bundle);
boost::asio::awaitable<void> delete_bundle(Access db, std::string_view user_id, std::string_view namespace_);
// Removes every bundle of the user; the number removed.
boost::asio::awaitable<std::uint64_t> delete_user_bundles(Access db, std::string_view user_id);
boost::asio::awaitable<std::int64_t> count_bundles(Access db);
// The byte_size of all bundles together; 0 without any.
boost::asio::awaitable<std::int64_t> total_bundle_bytes(Access db);
// The total byte_size of the user's bundles; 0 without any.
boost::asio::awaitable<std::int64_t> used_bytes(Access db, std::string_view user_id);

}  // namespace korvel::db
