// The admin user routes: list and search, creation, and the routes of one account. The routes
// that change administrators begin with the admin_lock statement, so their transactions run one
// after another and the count of active administrators is always taken after the last change.
#include <nlohmann/json.hpp>

#include "api/account.hpp"
#include "api/admin_query.hpp"
#include "api/admin_users.hpp"
#include "api/api_error.hpp"
#include "api/auth.hpp"
#include "api/events.hpp"
#include "api/json_reply.hpp"
#include "api/request_helpers.hpp"
#include "api/admin_routes.hpp"
#include "api/views.hpp"
#include "db/db.hpp"
#include "domain/accounts.hpp"
#include "domain/uuid.hpp"
#include "security/passwords.hpp"
#include "security/validators.hpp"

namespace korvel::api {
namespace {

// The member's text when it is a JSON string.
std::optional<std::string> string_member(const nlohmann::json& body, const char* key) {
  // A non-object body, a missing key or a non-string value all give nullopt, so the caller falls
  // back to the account's stored value instead of failing.
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Changes the status, role and password of the account whose id is `call.rest`. The body is read
// and any new password hashed before the write transaction opens, so neither a slow client nor the
// hash holds the writer. The login permit lives only inside the `if` block, so it is held for the
// hash alone.
Reply handle_user_update(const RouteCall& call) {
  const StateHandle& state = call.state;
  const Authed& authed = call.authed;
  const std::string id(call.rest);
  const nlohmann::json body = co_await read_json_body(call.request, state->limits.requests.small_json_bytes);
  std::optional<std::string> new_hash;
  if (std::string password = json_text(body, "password"); !password.empty()) {
    const LoginPermit permit = co_await session_permit(*state, authed.user.id, password_service_busy);
    new_hash = co_await security::hash_password(std::move(password));
  }

  auto tx = co_await state->pool.begin(db::BeginMode::write);
  // The lock is taken before the row is read, so `target` already reflects any administrator
  // change that committed just before.
  co_await db::lock_admin_creation(tx);
  const db::User target = co_await db::bump_user_revision(tx, id);
  // Absent members keep the stored values: a body of only {"role":"user"} keeps `target.status`
  // and changes the role. A name that `status_named` or `role_named` does not know gives nullopt
  // and the 400 below.
  const std::optional<domain::Status> status =
      domain::status_named(string_member(body, "status").value_or(target.status));
  const std::optional<domain::Role> role = domain::role_named(string_member(body, "role").value_or(target.role));
  if (!status || !role) throw bad_request("账号状态或角色无效");
  const bool takes_admin_away = *status == domain::Status::locked || *role != domain::Role::admin;
  if (id == authed.user.id && takes_admin_away) throw bad_request("不能停用或降级当前管理员");
  // Only a target that is an admin now is counted. With two active administrators, demoting one
  // passes (2 is not below 2). With one, the change is refused.
  if (domain::is(target.role, domain::Role::admin) && takes_admin_away) {
    // Counted after the admin_lock statement: every earlier change of administrators has
    // committed by now.
    if (co_await db::count_active_admins(tx) < 2) throw bad_request("必须保留至少一个可用管理员");
  }
  // Without a new password the stored hash is written back unchanged.
  const std::string pass = new_hash.value_or(target.pass);
  co_await db::set_user_access(tx, id, domain::text(*status), domain::text(*role), pass);
  // Sessions end when the account is no longer active, its role changed, or its password changed,
  // so those devices must log in again. An update that leaves an active user's role as it was and
  // sets no password keeps them.
  if (*status != domain::Status::active || !domain::is(target.role, *role) || new_hash) {
    co_await db::delete_user_sessions(tx, id);
  }
  const db::Event event = new_event(
      {.user_id = authed.user.id, .device_id = authed.session.device_id, .action = "user-update", .detail = id});
  co_await db::insert_event(tx, event);
  co_await tx.commit();
  co_return json_response(200, {{"ok", true}});
}

// The body is read before the write transaction opens. An administrator is refused here, so
// removing one goes through the update route and its count check first. `confirm_name` must equal
// the stored name exactly.
Reply handle_user_delete(const RouteCall& call) {
  const StateHandle& state = call.state;
  const Authed& authed = call.authed;
  const std::string id(call.rest);
  const nlohmann::json body = co_await read_json_body(call.request, state->limits.requests.small_json_bytes);
  auto tx = co_await state->pool.begin(db::BeginMode::write);
  co_await db::lock_admin_creation(tx);
  const db::User target = co_await db::bump_user_revision(tx, id);
  if (domain::is(target.role, domain::Role::admin)) throw bad_request("管理员须先降级为普通用户，再执行删除");
  if (json_text(body, "confirm_name") != target.name) throw bad_request("请完整输入要删除的用户名");
  co_await db::delete_user(tx, id);
  const db::Event event = new_event(
      {.user_id = authed.user.id, .device_id = authed.session.device_id, .action = "user-delete", .detail = id});
  co_await db::insert_event(tx, event);
  co_await tx.commit();
  co_return json_response(200, {{"ok", true}});
}

// Takes no body and not the admin lock. The revision bump and session removal commit in their own
// transaction, and the event is written afterwards through `record_event`, outside that
// transaction.
Reply handle_user_revoke(const RouteCall& call) {
  const StateHandle& state = call.state;
  const Authed& authed = call.authed;
  const std::string id(call.rest);
  {
    auto tx = co_await state->pool.begin(db::BeginMode::write);
    co_await db::bump_user_revision(tx, id);
    co_await db::delete_user_sessions(tx, id);
    co_await tx.commit();
  }
  EventNote revoked{
      .user_id = authed.user.id, .device_id = authed.session.device_id, .action = "revoke-sessions", .detail = id};
  co_await record_event(state, std::move(revoked));
  co_return json_response(200, {{"ok", true}});
}

// Removes the account's bundles, clears its sync key and ends its sessions in one transaction
// after the name check. The reply reports how many bundles were removed as "removed_bundles".
Reply handle_vault_reset(const RouteCall& call) {
  const StateHandle& state = call.state;
  const Authed& authed = call.authed;
  const std::string id(call.rest);
  const nlohmann::json body = co_await read_json_body(call.request, state->limits.requests.small_json_bytes);
  auto tx = co_await state->pool.begin(db::BeginMode::write);
  co_await db::lock_admin_creation(tx);
  const db::User target = co_await db::bump_user_revision(tx, id);
  if (json_text(body, "confirm_name") != target.name) throw bad_request("请完整输入要重置保险箱密钥的用户名");
  const std::uint64_t removed = co_await db::delete_user_bundles(tx, id);
  co_await db::set_sync_key(tx, id, "", 0);
  co_await db::delete_user_sessions(tx, id);
  const db::Event event = new_event(
      {.user_id = authed.user.id, .device_id = authed.session.device_id, .action = "vault-reset", .detail = id});
  co_await db::insert_event(tx, event);
  co_await tx.commit();
  co_return json_response(200, {{"ok", true}, {"removed_bundles", removed}});
}

Reply handle_user_devices(const RouteCall& call) {
  const std::string id(call.rest);
  co_return co_await list_sessions(call.state, id);
}

constexpr auto exact = Match::exact;
using enum Guard;

// The routes of one account, "{id}" or "{id}/{action}" below "/admin/api/users/": a row's path
// is the action, and the handler's `rest` is the id.
constexpr Route account_routes[] = {
    {"GET", "devices", exact, admin, handle_user_devices},     {"PATCH", "", exact, admin, handle_user_update},
    {"DELETE", "", exact, admin, handle_user_delete},          {"POST", "revoke", exact, admin, handle_user_revoke},
    {"POST", "reset-vault", exact, admin, handle_vault_reset},
};
// Reached only through the admin prefix row, whose guard is the one checked.
static_assert(all_guarded(account_routes, admin));

}  // namespace

// The span views a namespace-scope array, so it stays valid for the life of the program.
std::span<const Route> admin_account_routes() { return account_routes; }

std::optional<std::string> query_text_param(const std::optional<std::string>& text) {
  // With no "q" at all the caller searches with an empty text, and its pattern "%%" matches every
  // name.
  if (!text) return std::nullopt;
  return security::lower_case_key(clean_text(*text, 80));
}

// Example: escape_like("50%", '%') gives "50!%"; a text without `c` comes back unchanged.
std::string escape_like(std::string_view text, char c) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == c) out += '!';
    out += ch;
  }
  return out;
}

std::string search_pattern(std::string_view q) {
  // "!" first, so that the escapes added for "%" and "_" are not doubled.
  const std::string escaped = escape_like(escape_like(escape_like(q, '!'), '%'), '_');
  return "%" + escaped + "%";
}

// Example: "abc/devices/x" gives id "abc" and action "devices". A bare "abc" gives action "",
// because `substr` with npos takes the whole text. "abc/" also gives action "".
UserPath split_user_path(std::string_view rest) {
  const auto slash = rest.find('/');
  UserPath path;
  path.id = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) {
    std::string_view after = rest.substr(slash + 1);
    path.action = std::string(after.substr(0, after.find('/')));
  }
  return path;
}

// Each listed user adds its own awaited `used_bytes` call, one after another, so the reply time
// grows with the page's length.
Reply handle_admin_users(const RouteCall& call) {
  const StateHandle& state = call.state;
  const QueryParams query = query_params(call.request);
  const std::int64_t offset = list_offset(query);
  const std::string pattern = search_pattern(query_text_param(query_lookup(query, "q")).value_or(""));
  const std::vector<db::User> users = co_await db::list_users_matching(state->pool, pattern, offset);
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& user : users) {
    nlohmann::json entry = user_view(user);
    entry["bytes"] = co_await used_bytes(state, user.id);
    entry["key_generation"] = user.key_generation;
    listed.push_back(std::move(entry));
  }
  co_return json_response(200, {{"offset", offset}, {"users", std::move(listed)}});
}

Reply handle_admin_user_create(const RouteCall& call) {
  const StateHandle& state = call.state;
  // The structured binding keeps the permit until the handler returns, so the password hash inside
  // `create_user` runs under it.
  const auto [body, permit] = co_await read_body_then_permit(
      *state, call.request, state->limits.requests.small_json_bytes, password_service_busy, call.authed.user.id);
  // Any role text other than the admin name, including a missing one, creates a plain user.
  const bool wants_admin = domain::is(json_text(body, "role"), domain::Role::admin);
  const domain::Role role = wants_admin ? domain::Role::admin : domain::Role::user;
  const db::User user = co_await create_user(state, body, role);
  co_return json_response(200, {{"user", user_view(user)}});
}

Reply handle_admin_user_route(const RouteCall& call) {
  const UserPath path = split_user_path(call.rest);
  // The id is checked before the action is looked up, so the account handlers only ever see a
  // UUID-shaped id.
  if (!domain::is_uuid_text(path.id)) throw bad_request("账号 ID 错误");
  const Route* route = find_route(account_routes, call.request.method, path.action);
  if (!route) throw admin_route_not_found();
  // `path.id` replaces `rest`, which is how each account handler reads the id from `call.rest`.
  const RouteCall account_call{call.state, call.request, call.client_address, call.authed, call.path, path.id};
  co_return co_await route->handler(account_call);
}

}  // namespace korvel::api
