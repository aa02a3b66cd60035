#pragma once
// The finished backup files of a data directory: what counts as one, the listing newest first,
// and retention by age and total size. Plain blocking file-system calls; no locks, no cache.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace korvel::backup {

struct BackupEntry {
  std::string name;
  std::uint64_t bytes = 0;
  std::int64_t created = 0;  // modification time, whole Unix seconds
  bool operator==(const BackupEntry&) const = default;
};

std::filesystem::path backups_dir(const std::filesystem::path& data_dir);

// "krsync-" + a hyphenated UUID (hex digits of either case) + ".jsonl.gz": 52 bytes.
bool is_backup_name(std::string_view name);

// "krsync-" + a hyphenated UUID + ".jsonl.partial": the name a backup is written under until
// it is complete.
bool is_partial_name(std::string_view name);

// Newest first: greater `created`, then greater name byte by byte.
bool compare_backups(const BackupEntry& a, const BackupEntry& b);

// The regular files with a backup name in <data_dir>/backups, newest first. No directory is an
// empty list; anything else that cannot be read is a Failure.
std::vector<BackupEntry> list_backups(const std::filesystem::path& data_dir);

// [{"bytes":..,"created":..,"name":..}, ...]
nlohmann::json backups_json(const std::vector<BackupEntry>& entries);

// Removes the regular files under a temporary backup name that nobody writes any more, left by
// writers that died half-way. A writer holds its file's lock until the file has its final name,
// so a file whose lock is free is written by no process; one that is locked stays. Returns how
// many went; a Failure when the directory or a file cannot be read or removed.
std::size_t remove_abandoned_partials(const std::filesystem::path& data_dir);

// Removes the oldest files while they are older than `backup_days` or all together exceed
// `backup_max_mb`. The newest listed file stays, and so does `keep` (the file a backup has
// just written, which a clock set back can make look older than others).
void prune_backups(const std::filesystem::path& data_dir, const config::Config& config, std::string_view keep = {});

}  // namespace korvel::backup
