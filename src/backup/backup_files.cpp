// Listing and pruning of the backups directory.
#include "backup/backup_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "backup/utf8_text.hpp"
#include "support/clock.hpp"
#include "support/failure.hpp"
#include "support/text.hpp"

namespace korvel::backup {
namespace {

using support::Failure;

constexpr std::string_view kPrefix = "krsync-";
constexpr std::string_view kSuffix = ".jsonl.gz";
constexpr std::string_view kPartialSuffix = ".jsonl.partial";

using support::is_hyphenated_uuid;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The next entry of `dir`, or null at its end; a failed read throws.
const dirent* next_entry(DIR* dir) {
  errno = 0;
  const dirent* entry = ::readdir(dir);
  if (entry == nullptr && errno != 0) throw Failure::last_os_error();
  return entry;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Removes the file `name` of the directory `dir_fd` when it is a regular file whose lock is free,
// checked on the file itself and then on the name, which must still lead to it.
bool remove_if_abandoned(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Gone meanwhile, or a symbolic link: nothing of a writer's.
    if (errno == ENOENT || errno == ELOOP) return false;
    throw Failure::last_os_error();
  }
  const FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw Failure::last_os_error();
  if (!S_ISREG(st.st_mode)) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK || errno == EINTR) return false;  // a writer holds it
    throw Failure::last_os_error();
  }
  struct stat named {};
  if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    throw Failure::last_os_error();
  }
  if (named.st_dev != st.st_dev || named.st_ino != st.st_ino) return false;
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    throw Failure::last_os_error();
  }
  return true;
}

void remove_entry(const std::filesystem::path& canonical_dir, const BackupEntry& entry) {
  const std::filesystem::path target = canonical_dir / entry.name;
  if (!is_backup_name(entry.name)) throw Failure("备份清理目标不合法");
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) throw Failure::last_os_error();
  if (S_ISLNK(st.st_mode)) throw Failure("备份清理目标不合法");
  if (target.parent_path() != canonical_dir) throw Failure("备份清理目标不合法");
  if (::unlink(target.c_str()) != 0) throw Failure::last_os_error();
}

}  // namespace

std::filesystem::path backups_dir(const std::filesystem::path& data_dir) { return data_dir / "backups"; }

bool is_backup_name(std::string_view name) {
  return name.size() == 52 && name.starts_with(kPrefix) && name.ends_with(kSuffix) &&
         is_hyphenated_uuid(name.substr(kPrefix.size(), 36));
}

bool is_partial_name(std::string_view name) {
  return name.size() == kPrefix.size() + 36 + kPartialSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kPartialSuffix) && is_hyphenated_uuid(name.substr(kPrefix.size(), 36));
}

bool compare_backups(const BackupEntry& a, const BackupEntry& b) {
  if (a.created != b.created) return a.created > b.created;
  return a.name > b.name;
}

std::vector<BackupEntry> list_backups(const std::filesystem::path& data_dir) {
  const std::filesystem::path dir = backups_dir(data_dir);
  struct stat dir_status {};
  if (::stat(dir.c_str(), &dir_status) != 0) return {};
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) throw Failure::last_os_error();
  const int dir_fd = ::dirfd(handle.get());
  std::vector<BackupEntry> entries;
  while (const dirent* entry = next_entry(handle.get())) {
    const std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    // Invalid UTF-8 in a file name becomes U+FFFD, as the name is shown as text.
    std::string name = lossy_utf8(raw);
    if (!is_backup_name(name)) continue;
    // Only the entries listed are looked at: the backup jobs rename their temporary files and
    // remove abandoned ones while an administrator lists, and a file removed since the
    // directory was read is simply no longer there. Any other failure fails the call.
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throw Failure::last_os_error();
    }
    const bool regular = entry->d_type == DT_UNKNOWN ? S_ISREG(st.st_mode) : entry->d_type == DT_REG;
    if (!regular) continue;
    if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) {
      throw Failure("modification time before the Unix epoch: " + name);
    }
    entries.push_back(BackupEntry{std::move(name), static_cast<std::uint64_t>(st.st_size),
                                  static_cast<std::int64_t>(st.st_mtim.tv_sec)});
  }
  std::stable_sort(entries.begin(), entries.end(), compare_backups);
  return entries;
}

std::size_t remove_abandoned_partials(const std::filesystem::path& data_dir) {
  const std::filesystem::path dir = backups_dir(data_dir);
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    if (errno == ENOENT) return 0;  // no backup was ever begun
    throw Failure::last_os_error();
  }
  std::unique_ptr<DIR, DirCloser> handle(::fdopendir(dir_fd));
  if (!handle) {
    const Failure failure = Failure::last_os_error();
    ::close(dir_fd);
    throw failure;
  }
  std::vector<std::string> names;
  while (const dirent* entry = next_entry(handle.get())) {
    if (is_partial_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  std::size_t removed = 0;
  for (const auto& name : names) {
    if (remove_if_abandoned(dir_fd, name)) ++removed;
  }
  return removed;
}

nlohmann::json backups_json(const std::vector<BackupEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries) {
    list.push_back(nlohmann::json{{"bytes", e.bytes}, {"created", e.created}, {"name", e.name}});
  }
  return list;
}

void prune_backups(const std::filesystem::path& data_dir, const config::Config& config, std::string_view keep) {
  const std::vector<BackupEntry> entries = list_backups(data_dir);
  std::error_code ec;
  const std::filesystem::path canonical_dir = std::filesystem::canonical(backups_dir(data_dir), ec);
  if (ec) throw Failure::os_error(ec.value());

  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.bytes;
  const std::int64_t age_limit = static_cast<std::int64_t>(config.backup_days) * 86400;
  const std::uint64_t size_limit = config.backup_max_mb << 20;

  for (std::size_t i = entries.size(); i-- > 1;) {
    const BackupEntry& entry = entries[i];
    if (!keep.empty() && entry.name == keep) continue;
    const std::int64_t age = saturating_sub(support::now_unix(), entry.created);
    if (age <= age_limit && total <= size_limit) continue;
    remove_entry(canonical_dir, entry);
    total -= std::min(total, entry.bytes);
  }
}

}  // namespace korvel::backup
