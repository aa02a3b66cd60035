#pragma once
// Replacing a small file so that every reader sees either the old or the new content, whole.
#include <filesystem>
#include <string_view>

namespace korvel::support {

// Writes `bytes` to a new temporary file beside `path` (mode 0600), flushes it to disk and renames
// it over `path`. The directory must exist. On failure `path` is unchanged, the temporary file is
// gone, and the Failure carries the operating system's error text.
void write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The temporary name for `path`: its extension (from the last dot that is not the first
// character) replaced by "." + uuid + ".tmp", or that appended when there is none.
std::filesystem::path atomic_temporary_path(const std::filesystem::path& path, std::string_view uuid);

// A new temporary file beside `path` (mode 0600) holding all of `bytes`, flushed to disk and
// closed; its name is returned for the caller to rename. On failure it is gone again.
std::filesystem::path write_durable_temporary(const std::filesystem::path& path, std::string_view bytes);

// The two steps every durable write of ours shares: all of `bytes` despite short writes and
// EINTR, then fsync. Both throw a Failure with the system's error text.
void write_all(int fd, std::string_view bytes);
void sync_file(int fd);

// fsync on the directory itself, so that a power loss right after a rename cannot lose the name.
void sync_directory(const std::filesystem::path& directory);

}  // namespace korvel::support
