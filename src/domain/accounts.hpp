#pragma once
// The rules of an account that several rooms share: its role and status, and the room its
// bundles may take. The database and the JSON views keep role and status as their texts.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace korvel::domain {

enum class Role { user, admin };
enum class Status { active, locked };

// "user", "admin"; "active", "locked".
constexpr std::string_view text(Role role) { return role == Role::admin ? "admin" : "user"; }
constexpr std::string_view text(Status status) { return status == Status::locked ? "locked" : "active"; }

// The role or status a text names; nothing for any other text.
constexpr std::optional<Role> role_named(std::string_view name) {
  for (const Role role : {Role::user, Role::admin}) {
    if (name == text(role)) return role;
  }
  return std::nullopt;
}
constexpr std::optional<Status> status_named(std::string_view name) {
  for (const Status status : {Status::active, Status::locked}) {
    if (name == text(status)) return status;
  }
  return std::nullopt;
}

// Whether a stored text names `role` / `status`: a text the service never writes names none.
constexpr bool is(std::string_view stored, Role role) { return stored == text(role); }
constexpr bool is(std::string_view stored, Status status) { return stored == text(status); }

// The bytes the ciphertexts of one account may take, for the quota setting in MiB. Shifted as
// unsigned, so that no setting makes it undefined.
constexpr std::int64_t quota_bytes(std::int64_t quota_mb) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(quota_mb) << 20);
}

}  // namespace korvel::domain
