#pragma once
// The gzip side of backup files: a compressing writer straight into a new file, and a
// decompressing line reader. Failures carry the operating system's or the decoder's text.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "backup/record.hpp"

namespace korvel::backup {

// One gzip member (header 1f 8b 08 00 00000000 04 ff, deflate level 1) written into a file
// that this creates (it must not exist yet) with mode 0600. The file stays locked (flock) from
// its creation until close(): a file under a temporary backup name whose lock is free is
// written by nobody, and may go.
class GzipFileWriter : public RecordSink {
 public:
  explicit GzipFileWriter(const std::filesystem::path& path);
  ~GzipFileWriter() override;
  GzipFileWriter(const GzipFileWriter&) = delete;
  GzipFileWriter& operator=(const GzipFileWriter&) = delete;

  void write(std::string_view bytes) override;
  // Writes the rest of the compressed data and the trailer.
  void finish();
  // Flushes the file to disk.
  void sync();
  // Closes the file, which lets go of its lock.
  void close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads the lines of the first gzip member of a file; bytes after that member are ignored.
class GzipLineReader {
 public:
  explicit GzipLineReader(const std::filesystem::path& path);
  ~GzipLineReader();
  GzipLineReader(const GzipLineReader&) = delete;
  GzipLineReader& operator=(const GzipLineReader&) = delete;

  // Replaces `line` with the bytes up to and including the next "\n", stopping after `limit`
  // bytes or at the end of the data. Returns the number of bytes read; 0 at the end.
  std::size_t read_line(std::string& line, std::size_t limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvel::backup
