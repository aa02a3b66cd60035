// Schema of the instance database. Every step is idempotent, so each open repeats them all and
// an up-to-date database stays as it is.
#include "db/schema.hpp"

#include <string_view>

#include "support/failure.hpp"

namespace korvel::db {
namespace {

constexpr std::string_view kSchemaScript = R"(
CREATE TABLE IF NOT EXISTS kr_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS kr_users(id TEXT PRIMARY KEY, name TEXT NOT NULL, name_key TEXT NOT NULL UNIQUE, email TEXT NOT NULL, pass TEXT NOT NULL, role TEXT NOT NULL, status TEXT NOT NULL, created BIGINT NOT NULL, revision BIGINT NOT NULL DEFAULT 0, key_generation BIGINT NOT NULL DEFAULT 0, envelope TEXT NOT NULL DEFAULT '');
CREATE UNIQUE INDEX IF NOT EXISTS kr_email_unique ON kr_users(email) WHERE email<>'';
CREATE TABLE IF NOT EXISTS kr_sessions(id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES kr_users(id) ON DELETE CASCADE, device_id TEXT NOT NULL, device_name TEXT NOT NULL, client_kind TEXT NOT NULL, token_hash TEXT NOT NULL UNIQUE, created BIGINT NOT NULL, last_seen BIGINT NOT NULL, expires BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS kr_sessions_user ON kr_sessions(user_id);
CREATE TABLE IF NOT EXISTS kr_bundles(user_id TEXT NOT NULL REFERENCES kr_users(id) ON DELETE CASCADE, namespace TEXT NOT NULL, generation BIGINT NOT NULL, body TEXT NOT NULL, byte_size BIGINT NOT NULL, device_id TEXT NOT NULL, updated BIGINT NOT NULL, PRIMARY KEY(user_id,namespace));
CREATE TABLE IF NOT EXISTS kr_events(id TEXT PRIMARY KEY, at BIGINT NOT NULL, user_id TEXT NOT NULL, device_id TEXT NOT NULL, action TEXT NOT NULL, namespace TEXT NOT NULL, status BIGINT NOT NULL, generation BIGINT NOT NULL, bytes BIGINT NOT NULL, detail TEXT NOT NULL, source_ip TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS kr_events_at ON kr_events(at);
CREATE INDEX IF NOT EXISTS kr_events_user ON kr_events(user_id,at);
)";

// Covers the quota sums and the generation checks of uploads: on SQLite byte_size lies after
// the body in the row, so reading it from the table walks each bundle's overflow pages. Made
// after the script so that databases from before it get it on their next open.
constexpr std::string_view kBundleSizesIndex =
    "CREATE INDEX IF NOT EXISTS kr_bundles_sizes ON kr_bundles(user_id,namespace,generation,byte_size)";

constexpr std::string_view kAddSourceIp = "ALTER TABLE kr_events ADD COLUMN source_ip TEXT NOT NULL DEFAULT ''";
constexpr std::string_view kAddSourceIpIfMissing =
    "ALTER TABLE kr_events ADD COLUMN IF NOT EXISTS source_ip TEXT NOT NULL DEFAULT ''";
constexpr std::string_view kSeed =
    "INSERT INTO kr_meta(key,value) VALUES ('version','1'),('admin_lock','0') ON CONFLICT(key) DO NOTHING";
constexpr std::string_view kIndexPrefix = "IF NOT EXISTS ";

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v'; }

// The index a CREATE INDEX statement makes, or "" for any other statement.
std::string index_name(std::string_view statement) {
  if (!statement.starts_with("CREATE INDEX") && !statement.starts_with("CREATE UNIQUE INDEX")) return "";
  auto at = statement.find(kIndexPrefix);
  if (at == std::string_view::npos) return "";
  auto rest = statement.substr(at + kIndexPrefix.size());
  return std::string(rest.substr(0, rest.find(' ')));
}

boost::asio::awaitable<void> run_schema_statement(Transaction& tx, Kind kind, const std::string& statement) {
  // On PostgreSQL even a no-op CREATE INDEX IF NOT EXISTS locks the table against writers,
  // which would stall an open beside a running service; ask the catalog first.
  if (kind == Kind::postgres) {
    auto index = index_name(statement);
    if (!index.empty()) {
      auto found = co_await tx.fetch_scalar(
          "SELECT COUNT(*) FROM pg_indexes WHERE schemaname=current_schema() AND indexname=$1", index);
      if (found.int64("count") != 0) co_return;
    }
  }
  co_await tx.execute(statement);
}

boost::asio::awaitable<void> run_schema_script(Transaction& tx, Kind kind) {
  for (const auto& statement : schema_statements()) co_await run_schema_statement(tx, kind, statement);
}

boost::asio::awaitable<void> migrate_source_ip(Transaction& tx, Kind kind) {
  if (kind == Kind::sqlite) {
    auto count = co_await tx.fetch_scalar("SELECT COUNT(*) FROM pragma_table_info('kr_events') WHERE name='source_ip'");
    if (count.int64("count") == 0) co_await tx.execute(std::string(kAddSourceIp));
    co_return;
  }
  // ALTER TABLE takes the strongest table lock even when it has nothing to do.
  auto count = co_await tx.fetch_scalar(
      "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema=current_schema() "
      "AND table_name='kr_events' AND column_name='source_ip'");
  if (count.int64("count") == 0) co_await tx.execute(std::string(kAddSourceIpIfMissing));
}

}  // namespace

std::vector<std::string> schema_statements() {
  std::vector<std::string> out;
  std::string_view rest = kSchemaScript;
  while (!rest.empty()) {
    auto end = rest.find(';');
    auto piece = rest.substr(0, end);
    while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

boost::asio::awaitable<void> prepare_schema(Transaction& tx, Kind kind) {
  co_await run_schema_script(tx, kind);
  co_await migrate_source_ip(tx, kind);
  co_await run_schema_statement(tx, kind, std::string(kBundleSizesIndex));
  co_await tx.execute(std::string(kSeed));
  auto version = co_await tx.fetch_scalar("SELECT value FROM kr_meta WHERE key='version'");
  const std::string& stored = version.text("version");
  if (stored != "1") throw support::Failure("数据库版本不受支持：" + stored);
}

}  // namespace korvel::db
