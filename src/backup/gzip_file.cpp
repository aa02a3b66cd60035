// zlib over plain file descriptors: no stdio buffering between the compressor and the file.
#include "backup/gzip_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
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
  state_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (state_->fd < 0) throw Failure::last_os_error();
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

void GzipFileWriter::sync_and_close() {
  auto& s = *state_;
  support::sync_file(s.fd);
  ::close(s.fd);
  s.fd = -1;
}

// ---- reader ----

struct GzipLineReader::State {
  int fd = -1;
  z_stream z{};
  bool inflating = false;
  bool ended = false;  // the member's trailer has been checked
  std::vector<unsigned char> input = std::vector<unsigned char>(32 * 1024);
  std::vector<unsigned char> output = std::vector<unsigned char>(64 * 1024);
  std::size_t out_begin = 0;
  std::size_t out_end = 0;

  ~State() {
    if (inflating) inflateEnd(&z);
    if (fd >= 0) ::close(fd);
  }

  // Refills the output buffer; false at the end of the member.
  bool refill() {
    out_begin = out_end = 0;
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
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      const int code = inflate(&z, Z_NO_FLUSH);
      if (code == Z_STREAM_END) {
        ended = true;
      } else if (code != Z_OK && code != Z_BUF_ERROR) {
        throw zlib_failure(z, code);
      }
      out_end = output.size() - z.avail_out;
      if (out_end > 0) return true;
    }
    return false;
  }
};

GzipLineReader::GzipLineReader(const std::filesystem::path& path) : state_(std::make_unique<State>()) {
  state_->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (state_->fd < 0) throw Failure::last_os_error();
  const int code = inflateInit2(&state_->z, 15 + 16);  // gzip wrapper only
  if (code != Z_OK) throw zlib_failure(state_->z, code);
  state_->inflating = true;
}

GzipLineReader::~GzipLineReader() = default;

std::size_t GzipLineReader::read_line(std::string& line, std::size_t limit) {
  auto& s = *state_;
  line.clear();
  while (line.size() < limit) {
    if (s.out_begin == s.out_end && !s.refill()) break;
    const auto* begin = s.output.data() + s.out_begin;
    std::size_t available = std::min(s.out_end - s.out_begin, limit - line.size());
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
