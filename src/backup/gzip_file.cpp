// zlib over plain file descriptors: no stdio buffering between the compressor and the file.
#include "backup/gzip_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "support/atomic_file.hpp"
#include "support/failure.hpp"

namespace korvel::backup {
namespace {

using support::Failure;

constexpr std::size_t kInputChunk = 64 * 1024;
constexpr std::size_t kOutputChunk = 64 * 1024;

Failure zlib_failure(const z_stream& z, int code) {
  if (z.msg != nullptr) return Failure(z.msg);
  if (code == Z_MEM_ERROR) return Failure("out of memory");
  return Failure("gzip stream error " + std::to_string(code));
}

// Creates the file and takes its lock. Somebody clearing abandoned files may have locked and
// removed it in the moment between the two: the lock is then on a file without a name, and the
// file is made afresh.
int create_locked(const std::filesystem::path& path) {
  while (true) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw Failure::last_os_error();
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    struct stat st {};
    if (locked != 0 || ::fstat(fd, &st) != 0) {
      const Failure failure = Failure::last_os_error();
      ::close(fd);
      ::unlink(path.c_str());
      throw failure;
    }
    if (st.st_nlink > 0) return fd;
    ::close(fd);
  }
}

}  // namespace

// ---- writer ----

struct GzipFileWriter::State {
  int fd = -1;
  z_stream z{};
  gz_header header{};
  bool deflating = false;
  std::vector<unsigned char> input;
  std::vector<unsigned char> output = std::vector<unsigned char>(kOutputChunk);

  ~State() {
    if (deflating) deflateEnd(&z);
    if (fd >= 0) ::close(fd);
  }

  // Feeds `size` bytes at `data` to the compressor, writing whatever output it makes.
  void deflate_bytes(const unsigned char* data, std::size_t size, int flush) {
    z.next_in = const_cast<unsigned char*>(data);
    z.avail_in = static_cast<uInt>(size);
    while (true) {
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      const int code = deflate(&z, flush);
      if (code == Z_STREAM_ERROR) throw zlib_failure(z, code);
      support::write_all(fd, {reinterpret_cast<const char*>(output.data()), output.size() - z.avail_out});
      if (flush == Z_FINISH) {
        if (code == Z_STREAM_END) return;
      } else if (z.avail_in == 0 && z.avail_out != 0) {
        return;
      }
    }
  }

  void drain_input() {
    if (input.empty()) return;
    deflate_bytes(input.data(), input.size(), Z_NO_FLUSH);
    input.clear();
  }
};

GzipFileWriter::GzipFileWriter(const std::filesystem::path& path) : state_(std::make_unique<State>()) {
  state_->input.reserve(kInputChunk);
  state_->fd = create_locked(path);
  // windowBits 15 + 16: a gzip wrapper; the header carries no name, no time and OS byte 255.
  const int code = deflateInit2(&state_->z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) throw zlib_failure(state_->z, code);
  state_->deflating = true;
  state_->header.os = 255;
  deflateSetHeader(&state_->z, &state_->header);
}

GzipFileWriter::~GzipFileWriter() = default;

void GzipFileWriter::write(std::string_view bytes) {
  auto& s = *state_;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (s.input.size() + bytes.size() <= kInputChunk) {
    s.input.insert(s.input.end(), data, data + bytes.size());
    return;
  }
  s.drain_input();
  if (bytes.size() < kInputChunk) {
    s.input.insert(s.input.end(), data, data + bytes.size());
    return;
  }
  // Large values (bundle bodies) go to the compressor without a copy, a chunk at a time.
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 20);
    s.deflate_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), n, Z_NO_FLUSH);
    bytes.remove_prefix(n);
  }
}

void GzipFileWriter::finish() {
  auto& s = *state_;
  s.drain_input();
  s.deflate_bytes(nullptr, 0, Z_FINISH);
  deflateEnd(&s.z);
  s.deflating = false;
}

void GzipFileWriter::sync() { support::sync_file(state_->fd); }

void GzipFileWriter::close() {
  auto& s = *state_;
  ::close(s.fd);
  s.fd = -1;
}

// ---- reader ----

// Inflating runs ahead on a thread of its own, a few chunks at most, so that it overlaps with
// the caller's work on the lines; chunks and a decoder or read error reach the caller in the
// order of the file.
struct GzipLineReader::State {
  static constexpr std::size_t kChunksAhead = 4;

  int fd = -1;
  z_stream z{};
  bool inflating = false;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<unsigned char>> ready;
  bool finished = false;  // the member's trailer has been checked; no chunk follows
  std::exception_ptr error;
  bool stopping = false;
  std::thread inflater;

  std::vector<unsigned char> current;
  std::size_t out_begin = 0;

  ~State() {
    if (inflater.joinable()) {
      {
        std::lock_guard lock(mutex);
        stopping = true;
      }
      changed.notify_all();
      inflater.join();
    }
    if (inflating) inflateEnd(&z);
    if (fd >= 0) ::close(fd);
  }

  // One chunk of decoded bytes into `output`; false at the end of the member.
  bool inflate_chunk(std::vector<unsigned char>& input, std::vector<unsigned char>& output, bool& ended) {
    while (!ended) {
      if (z.avail_in == 0) {
        ssize_t n;
        do {
          n = ::read(fd, input.data(), input.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw Failure::last_os_error();
        if (n == 0) throw Failure("unexpected end of file");
        z.next_in = input.data();
        z.avail_in = static_cast<uInt>(n);
      }
      output.resize(64 * 1024);
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      const int code = inflate(&z, Z_NO_FLUSH);
      if (code == Z_STREAM_END) {
        ended = true;
      } else if (code != Z_OK && code != Z_BUF_ERROR) {
        throw zlib_failure(z, code);
      }
      output.resize(output.size() - z.avail_out);
      if (!output.empty()) return true;
    }
    return false;
  }

  void inflate_ahead() {
    std::vector<unsigned char> input(32 * 1024);
    bool ended = false;
    try {
      while (true) {
        std::vector<unsigned char> output;
        if (!inflate_chunk(input, output, ended)) break;
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ready.size() < kChunksAhead || stopping; });
        if (stopping) return;
        ready.push_back(std::move(output));
        changed.notify_all();
      }
      std::lock_guard lock(mutex);
      finished = true;
    } catch (...) {
      std::lock_guard lock(mutex);
      error = std::current_exception();
    }
    changed.notify_all();
  }

  // The next decoded chunk as `current`; false at the end of the member.
  bool refill() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !ready.empty() || finished || error; });
    if (ready.empty()) {
      if (error) std::rethrow_exception(error);
      return false;
    }
    current = std::move(ready.front());
    ready.pop_front();
    out_begin = 0;
    changed.notify_all();
    return true;
  }
};

GzipLineReader::GzipLineReader(const std::filesystem::path& path) : state_(std::make_unique<State>()) {
  state_->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (state_->fd < 0) throw Failure::last_os_error();
  const int code = inflateInit2(&state_->z, 15 + 16);  // gzip wrapper only
  if (code != Z_OK) throw zlib_failure(state_->z, code);
  state_->inflating = true;
  state_->inflater = std::thread([s = state_.get()] { s->inflate_ahead(); });
}

GzipLineReader::~GzipLineReader() = default;

std::size_t GzipLineReader::read_line(std::string& line, std::size_t limit) {
  auto& s = *state_;
  line.clear();
  while (line.size() < limit) {
    if (s.out_begin == s.current.size() && !s.refill()) break;
    const auto* begin = s.current.data() + s.out_begin;
    std::size_t available = std::min(s.current.size() - s.out_begin, limit - line.size());
    const void* feed = std::memchr(begin, '\n', available);
    const std::size_t take =
        feed != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(feed) - begin) + 1 : available;
    line.append(reinterpret_cast<const char*>(begin), take);
    s.out_begin += take;
    if (feed != nullptr) break;
  }
  return line.size();
}

}  // namespace korvel::backup
