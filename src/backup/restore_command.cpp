// Rebuilding an instance from one backup file, in one transaction, into a target without one.
#include "backup/restore_command.hpp"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "backup/gzip_file.hpp"
#include "backup/record.hpp"
#include "backup/stored_body.hpp"
#include "backup/utf8_text.hpp"
#include "config/config.hpp"
#include "db/bundles.hpp"
#include "db/events.hpp"
#include "db/users.hpp"
#include "db/db.hpp"
#include "domain/accounts.hpp"
#include "domain/namespaces.hpp"
#include "domain/uuid.hpp"
#include "security/passwords.hpp"
#include "security/phc_string.hpp"
#include "security/validators.hpp"
#include "support/blocking.hpp"
#include "support/data_dir_lock.hpp"
#include "support/failure.hpp"
#include "support/json_reader.hpp"
#include "support/test_hooks.hpp"

namespace korvel::backup {
namespace {

using support::Failure;
using namespace boost::asio::experimental::awaitable_operators;

// A line holds one bundle body at the largest namespace limit and the record around it (the
// body's quotes escaped, the other fields), rounded up to whole 8 MiB: 72 MiB. A longer line is
// refused.
constexpr std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }
constexpr std::size_t kLineRead = round_up(domain::largest_body_limit() + domain::mib, 8 * domain::mib);
static_assert(kLineRead == 75'497'472);
constexpr std::size_t kLineLimit = kLineRead - 1;

struct Progress {
  bool header_seen = false;
  bool end_seen = false;
  std::uint64_t users = 0;
  std::uint64_t bundles = 0;
  std::uint64_t events = 0;
  std::uint64_t active_admins = 0;
};

// Test builds can hold a restore after each user, to show what a crash in the middle leaves.
void pause_for_tests() {
  std::this_thread::sleep_for(
      support::test_hooks::duration("KORVEL_TEST_RESTORE_PAUSE_MS", std::chrono::milliseconds(0)));
}

[[noreturn]] void order_refused() { throw Failure("备份版本或记录顺序错误"); }

void check_user(const db::User& u, std::uint64_t line_number) {
  if (const auto fault = domain::uuid_refusal(u.id)) throw Failure(*fault);
  security::validate_user_name(u.name);
  if (!domain::role_named(u.role) || !domain::status_named(u.status)) {
    throw Failure("账号记录无效");
  }
  if (security::lower_case_key(u.name) != u.name_key) throw Failure("账号记录无效");
  if (!security::read_phc_parts(u.pass)) throw Failure("密码摘要格式无效");
  // Login would refuse such a hash unverified; refused here, the operator learns which line
  // to mend before the instance exists.
  if (!security::within_cost_bounds(u.pass)) {
    throw Failure("备份第 " + std::to_string(line_number) + " 行：密码摘要参数超出允许范围");
  }
  if (!u.envelope.empty()) security::validate_sync_key(support::parse_json_strict(u.envelope));
}

void check_bundle(const db::Bundle& b) {
  const domain::Namespace* ns = domain::find_namespace(b.namespace_);
  if (ns == nullptr) throw Failure("备份命名空间无效");
  std::optional<nlohmann::json> body = stored_body_json(b.body);
  if (!body) body = support::parse_json_strict(b.body);
  const std::uint64_t size = security::validate_bundle(*body, ns->ciphertext_limit);
  if (b.byte_size < 0 || static_cast<std::uint64_t>(b.byte_size) != size || b.generation <= 0) {
    throw Failure("备份同步包元数据错误");
  }
}

Record decode_line(const std::string& line) {
  try {
    return read_record(line);
  } catch (const support::JsonError& e) {
    throw e.context("备份记录损坏");
  }
}

bool is_row(const Record& record) {
  return std::holds_alternative<db::User>(record) || std::holds_alternative<db::Bundle>(record) ||
         std::holds_alternative<db::Event>(record);
}

// The rules that need no row of the lines before: the order of Header and End, and each kind's
// own checks. `line_number` counts the lines read, from 1.
void check_record(const Progress& p, const Record& record, std::uint64_t line_number) {
  if (p.end_seen) throw Failure("备份结束标记之后有额外记录");
  if (const auto* header = std::get_if<Header>(&record)) {
    if (p.header_seen || header->format != 1) order_refused();
    return;
  }
  if (!p.header_seen) order_refused();
  if (const auto* user = std::get_if<db::User>(&record)) check_user(*user, line_number);
  if (const auto* bundle = std::get_if<db::Bundle>(&record)) check_bundle(*bundle);
}

// The next line, read, decoded and checked; at the end of the input neither a record nor an
// error. An error waits for its turn: the insert of the line before it may fail first.
struct NextLine {
  std::optional<Record> record;
  std::exception_ptr error;
};

NextLine read_next(GzipLineReader& reader, std::string& line, const Progress& p, std::uint64_t& lines_read) {
  NextLine next;
  try {
    if (reader.read_line(line, kLineRead) == 0) return next;
    ++lines_read;
    if (!is_valid_utf8(line)) throw Failure("stream did not contain valid UTF-8");
    // The writer sets no bound on the whole file, so neither does the reader: only each line is
    // held in memory.
    if (line.size() > kLineLimit) throw Failure("备份超过恢复大小上限");
    Record record = decode_line(line);
    check_record(p, record, lines_read);
    next.record = std::move(record);
  } catch (...) {
    next.error = std::current_exception();
  }
  return next;
}

boost::asio::awaitable<NextLine> read_next_while(GzipLineReader& reader, std::string& line, const Progress& p,
                                                 std::uint64_t& lines_read) {
  co_return read_next(reader, line, p, lines_read);
}

boost::asio::awaitable<void> insert_row(db::Transaction& tx, const Record& record) {
  if (const auto* user = std::get_if<db::User>(&record)) {
    co_await db::insert_user(tx, *user);
  } else if (const auto* bundle = std::get_if<db::Bundle>(&record)) {
    co_await db::insert_bundle(tx, *bundle);
  } else {
    co_await db::insert_event(tx, std::get<db::Event>(record));
  }
}

void count_row(Progress& p, const Record& record) {
  if (const auto* user = std::get_if<db::User>(&record)) {
    if (domain::is(user->role, domain::Role::admin) && domain::is(user->status, domain::Status::active)) {
      ++p.active_admins;
    }
    ++p.users;
    pause_for_tests();
  } else if (std::holds_alternative<db::Bundle>(record)) {
    ++p.bundles;
  } else {
    ++p.events;
  }
}

void take_marker(Progress& p, const Record& record) {
  if (std::holds_alternative<Header>(record)) {
    p.header_seen = true;
    return;
  }
  const End& end = std::get<End>(record);
  if (end.users != p.users || end.bundles != p.bundles || end.events != p.events) {
    throw Failure("备份记录计数不一致");
  }
  p.end_seen = true;
}

GzipLineReader open_backup(const std::filesystem::path& file) {
  try {
    return GzipLineReader(file);
  } catch (const Failure& f) {
    throw f.context("failed to read from file `" + lossy_utf8(file.native()) + "`");
  }
}

}  // namespace

boost::asio::awaitable<void> restore_command(std::filesystem::path data_dir, Restore options) {
  struct stat existing {};
  if (::stat((data_dir / "config.json").c_str(), &existing) == 0) {
    throw Failure("请选择新的数据目录；恢复不会覆盖已有实例");
  }
  config::Config config = config::default_config();
  config.database = options.database;
  config.database_url = config::database_url_from_env(options.database_url_env);
  config::validate_config(config);
  // Held to the end: a service started on the target meanwhile refuses instead of serving it
  // half-restored.
  auto take = [&data_dir] { return support::DataDirLock::acquire(data_dir); };
  const support::DataDirLock held = co_await support::run_blocking(std::move(take));

  db::DbPool pool = co_await db::open_database(data_dir, config);
  GzipLineReader reader = open_backup(options.file);
  db::Transaction tx = co_await pool.begin(db::BeginMode::write);
  if (co_await db::count_users(tx) != 0) {
    throw Failure("恢复目标必须为空数据库；请使用新的数据目录或新的 PostgreSQL 数据库");
  }

  Progress progress;
  std::string line;
  std::uint64_t lines_read = 0;
  NextLine next = read_next(reader, line, progress, lines_read);
  while (true) {
    if (next.error) std::rethrow_exception(next.error);
    if (!next.record) break;
    const Record current = std::move(*next.record);
    if (is_row(current)) {
      // The next line is inflated, decoded and checked here while this row goes in on the
      // blocking pool.
      auto both = insert_row(tx, current) && read_next_while(reader, line, progress, lines_read);
      next = co_await std::move(both);
      count_row(progress, current);
    } else {
      take_marker(progress, current);
      next = read_next(reader, line, progress, lines_read);
    }
  }
  if (!progress.end_seen || progress.active_admins == 0) throw Failure("备份不完整或没有有效管理员");
  co_await tx.commit();

  const std::string summary =
      nlohmann::json{{"bundles", progress.bundles}, {"events", progress.events}, {"users", progress.users}}.dump();
  config::save_config(config, data_dir);
  std::cout << "恢复完成：" << summary << "。登录令牌不恢复；启动后用原管理员密码登录。\n" << std::flush;
  co_await pool.close();
}

}  // namespace korvel::backup
