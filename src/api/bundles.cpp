// Encrypted bundles, one per user and namespace. The server checks an upload's form and
// sizes, counts its ciphertext against the quota and guards every change with the generation
// the device last saw, so that two devices never silently overwrite each other's work.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "api/account_limits.hpp"
#include "api/api_error.hpp"
#include "api/bundle_bodies.hpp"
#include "api/budgets.hpp"
#include "api/events.hpp"
#include "api/generations.hpp"
#include "api/json_reply.hpp"
#include "api/request_helpers.hpp"
#include "api/routes.hpp"
#include "domain/accounts.hpp"
#include "domain/namespaces.hpp"
#include "domain/stored_body.hpp"
#include "security/validators.hpp"
#include "support/base64.hpp"
#include "support/clock.hpp"

namespace korvel::api {
namespace {

using domain::Namespace;

// What an upload's body may take: its announced length, or without one (HTTP/2, chunked) the
// namespace's limit. One announced beyond the limit is refused before anything is reserved.
std::size_t upload_reservation(const net::Request& request, const Namespace& ns) {
  const std::uint64_t limit = ns.body_limit();
  const std::optional<std::string> announced = header_text(request.header("content-length"));
  if (!announced) return limit;
  std::uint64_t length = 0;
  const char* end = announced->data() + announced->size();
  auto [at, ec] = std::from_chars(announced->data(), end, length);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && at == end && length > limit)) {
    throw body_too_large();
  }
  if (ec != std::errc() || at != end) return limit;
  return length;
}

// An upload's body, read before any sync permit is taken: the account's slot and the bytes it
// may take are what a slow body holds, never what other users need to sync.
struct UploadBody {
  Upload upload;
  UploadSlots::Slot slot;
  support::AsyncByteBudget::Reservation room;
};

boost::asio::awaitable<UploadBody> receive_upload(AppState& state, net::Request& request, const Namespace& ns,
                                                  const std::string& user_id) {
  UploadBody body;
  std::size_t length = 0;
  {
    // Until the body is read the request holds nothing being served.
    const WaitingForRoom waiting(request);
    body.slot = co_await state.upload_slots.acquire(user_id);
    length = upload_reservation(request, ns);
    body.room = co_await reserve_bytes(state.body_budget, length);
  }
  body.upload.text = co_await read_body_text(request, length, {.stall = state.limits.deadlines.body_stall});
  co_return body;
}

// The envelope checked by validate_bundle; returns the decoded ciphertext size.
std::int64_t validate_upload(Upload& up, const Namespace& ns) {
  try {
    find_members(up);
  } catch (const support::Failure&) {
    // The reader's own texts stay out of the reply: one fixed text for every malformed body.
    throw malformed_json();
  }
  const security::BundleMembers members = bundle_members(up);
  return static_cast<std::int64_t>(security::validate_bundle(members, ns.ciphertext_limit));
}

// Room for the download reply of a stored ciphertext of `byte_size` bytes in the form uploads
// store: its base64 text and, generously, the other members and the five the reply adds.
std::size_t reply_room(std::int64_t byte_size) {
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(byte_size, 0));
  return support::base64_length(size) + 2048;
}

// What reading a stored row and building its reply take at their peak, all reserved before the
// row is read: the driver's copy of the text, which becomes the reply, and beside it, while the
// statement runs, the engine's own (SQLite assembles a value from its overflow pages; libpq holds
// the message in its input buffer and again in its result).
std::size_t read_room(db::Kind kind, std::int64_t byte_size) {
  return (kind == db::Kind::sqlite ? 2 : 3) * reply_room(byte_size);
}

struct Call {
  const StateHandle& state;
  const Authed& authed;
  const Namespace& ns;
  net::Request& request;
  const std::string& client_address;

  db::Event event(std::string action, std::int64_t status, std::int64_t generation, std::int64_t bytes) const {
    return new_request_event({.user_id = authed.user.id,
                              .device_id = authed.session.device_id,
                              .action = std::move(action),
                              .namespace_ = std::string(ns.name),
                              .status = status,
                              .generation = generation,
                              .bytes = bytes},
                             client_address);
  }
};

Reply read_bundle(const Call& call) {
  AppState& state = *call.state;
  // The memory of the read and of the reply is reserved before the body is loaded, by the stored
  // size, which the index answers without touching the body; the permit is taken only once
  // there is room.
  const std::optional<db::BundleState> stored =
      co_await db::find_bundle_state(state.pool, call.authed.user.id, call.ns.name);
  if (!stored) throw bundle_not_found();
  // A device that already holds this generation gets 304 before anything is reserved or read;
  // no bundle leaves, so no download is recorded.
  if (auto unchanged = check_read_conditions(call.request, stored->generation)) co_return std::move(*unchanged);
  const std::size_t peak = read_room(state.pool.kind(), stored->byte_size);
  std::optional<ReplyShares::Room> reserved =
      co_await state.reply_shares.reserve(call.authed.user.id, peak, call.request);
  if (!reserved) co_return state.reply_shares.no_room();
  ReplyShares::Room room = std::move(*reserved);
  reserved.reset();
  auto permit = co_await state.sync_permits.acquire(call.authed.user.id);

  std::optional<db::Bundle> bundle = co_await db::find_bundle(state.pool, call.authed.user.id, call.ns.name);
  if (!bundle) throw bundle_not_found();
  const db::Event event = call.event("download", 200, bundle->generation, bundle->byte_size);
  const std::int64_t generation = bundle->generation;
  // Built before the event's commit, so that the writer is never held for it; a body that is
  // not a JSON object fails the download before it is recorded.
  const std::optional<domain::StoredBody> members = domain::read_stored_body(bundle->body);
  std::string reply = members ? download_text(std::move(*bundle), *members) : download_text_parsed(*bundle);
  bundle.reset();
  // The engine's copies went with the statement and the row's text is the reply: only the
  // reply's own bytes stay reserved while it waits to be written.
  room.keep(reply.size());

  // The download is recorded before anything is sent: a bundle leaves only with its event.
  std::function<void(db::Batch&)> record = [&event](db::Batch& tx) { db::insert_event(tx, event); };
  co_await state.pool.write_transaction(std::move(record));
  permit.release();
  // A row replaced meanwhile, or a body restored in another form, may need more room than was
  // reserved: all of it is reserved afresh (never more on top while holding some, which could
  // leave two such replies waiting for each other).
  if (reply.size() > room.bytes() && room.bytes() < state.reply_budget.capacity()) {
    room.release();
    room = co_await state.reply_shares.reserve_recorded(reply.size(), call.request);
  }
  // HEAD too: the server sends the GET's length and drops the body.
  net::Response response = json_text_with_generation(std::move(reply), generation);
  // Kept by the server until the reply's bytes are written.
  response.hold = std::make_shared<ReplyShares::Room>(std::move(room));
  co_return response;
}

// What the write transaction decided, answered once it has committed.
struct WriteOutcome {
  std::optional<std::int64_t> conflict;  // the stored generation, when If-Match named another
  std::int64_t total = 0;
};

Reply write_bundle(const Call& call, bool put) {
  const std::int64_t named = parse_if_match(call.request);
  UploadBody body;
  if (put) body = co_await receive_upload(*call.state, call.request, call.ns, call.authed.user.id);
  // For the checks, the transaction and the reply; the body is already in.
  auto permit = co_await call.state->sync_permits.acquire(call.authed.user.id);
  Upload& upload = body.upload;
  std::int64_t size = 0;
  if (put) size = validate_upload(upload, call.ns);
  const std::int64_t next = named + 1;
  // Read just before the transaction, whose statements then run in one job without a wait.
  const std::int64_t quota_mb = (co_await call.state->config.read())->quota_mb;
  const std::int64_t quota = domain::quota_bytes(quota_mb);
  // Made before the writer is taken; stored only if the checks below pass.
  std::string stored_text = put ? stored_body_text(std::move(upload)) : std::string();
  WriteOutcome outcome;
  // The statements run on the writer's job thread; the reference captures outlive the await.
  std::function<void(db::Batch&)> work = [&](db::Batch& tx) {
    // Every write bumps the user row first: its lock orders all writes of one user, so the
    // generation read below is the one the previous writer committed.
    const db::User fresh = db::bump_user_revision(tx, call.authed.user.id);
    if (!domain::is(fresh.status, domain::Status::active)) throw session_expired();

    const std::optional<db::BundleState> current = db::find_bundle_state(tx, fresh.id, call.ns.name);
    const std::int64_t current_generation = current ? current->generation : 0;

    // A conflict is kept, revision bump and event included, so the trail shows the lost race.
    if (current_generation != named) {
      db::insert_event(tx, call.event("conflict", 409, current_generation, 0));
      outcome.conflict = current_generation;
      return;
    }

    if (!put) {
      db::delete_bundle(tx, fresh.id, call.ns.name);
      db::insert_event(tx, call.event("delete-bundle", 200, 0, 0));
      return;
    }

    if (fresh.key_generation == 0) throw support::Invalid("请先建立同步密钥");

    const std::int64_t used = db::used_bytes(tx, fresh.id);
    // A replacement only needs room for the difference to what it replaces.
    outcome.total = used - (current ? current->byte_size : 0) + size;
    if (outcome.total > quota) throw ApiError(413, "账号同步空间不足");

    db::Bundle stored{
        .user_id = fresh.id,
        .namespace_ = std::string(call.ns.name),
        .generation = next,
        .body = std::move(stored_text),
        .byte_size = size,
        .device_id = call.authed.session.device_id,
        .updated = support::now_unix(),
    };
    db::store_bundle(tx, std::move(stored));
    db::insert_event(tx, call.event("upload", 200, next, size));
  };
  co_await call.state->pool.write_transaction(std::move(work));
  if (outcome.conflict) throw version_conflict(*outcome.conflict);
  if (!put) {
    nlohmann::json reply = {{"generation", 0}, {"ok", true}};
    co_return json_with_generation(reply, 0);
  }
  nlohmann::json reply = {{"generation", next}, {"ok", true}, {"quota_bytes", quota}, {"used_bytes", outcome.total}};
  co_return json_with_generation(reply, next);
}

}  // namespace

Reply handle_bundle(const RouteCall& route) {
  const Namespace* ns = domain::find_namespace(route.rest);
  if (!ns) throw ApiError(404, "命名空间不存在");
  check_sync_rate(route.state->sync_rate, route.authed.user.id);
  const Call call{route.state, route.authed, *ns, route.request, route.client_address};
  const std::string& method = route.request.method;
  // Each branch takes a sync permit (at most two transfers at once) only for its own work: an
  // upload once its body is in, a download once its reply has room.
  if (method == "GET" || method == "HEAD") co_return co_await read_bundle(call);
  if (method == "PUT" || method == "DELETE") co_return co_await write_bundle(call, method == "PUT");
  // RFC 9110 15.5.6: a 405 names the methods the path serves.
  net::Response refused = api_error_response(ApiError(405, "方法不支持"));
  refused.headers.push_back({"allow", "GET, HEAD, PUT, DELETE"});
  co_return refused;
}

}  // namespace korvel::api
