// The SQLite files of an instance: made private whatever the umask, and not made anew for the
// service of a configured instance whose database file is gone.
#include <sys/stat.h>

#include <filesystem>

#include "db/db.hpp"
#include "db_engines.hpp"

namespace korvel::db {
namespace {

using testing::failure_of;
using testing::run;
using testing::Scratch;
namespace fs = std::filesystem;

constexpr const char* kFiles[] = {"sync.sqlite", "sync.sqlite-wal", "sync.sqlite-shm"};

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(OpenFiles, SqliteFilesArePrivateWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    Scratch s(Kind::sqlite);
    Umask scoped(mask);
    DbPool pool = run([&]() { return open_database(s.data_dir(), s.config()); });
    // The pool's connection keeps the write-ahead log and its index in place.
    for (const char* name : kFiles) EXPECT_EQ(mode_of(s.data_dir() / name), 0600u) << name;
    run([&]() { return pool.close(); });
  }
}

TEST(OpenFiles, AnExistingDatabaseKeepsItsMode) {
  Scratch s(Kind::sqlite);
  run([&]() -> boost::asio::awaitable<void> { co_await (co_await open_database(s.data_dir(), s.config())).close(); });
  fs::permissions(s.data_dir() / "sync.sqlite", fs::perms(0640));
  run([&]() -> boost::asio::awaitable<void> {
    co_await (co_await open_existing_database(s.data_dir(), s.config())).close();
  });
  EXPECT_EQ(mode_of(s.data_dir() / "sync.sqlite"), 0640u);
}

TEST(OpenFiles, TheServiceDoesNotMakeAMissingDatabaseAnew) {
  Scratch s(Kind::sqlite);
  fs::create_directories(s.data_dir());
  const std::string message =
      failure_of([&]() -> boost::asio::awaitable<void> { co_await open_existing_database(s.data_dir(), s.config()); });
  EXPECT_EQ(message, "数据库文件不存在：" + (s.data_dir() / "sync.sqlite").string() +
                         "；新实例请先运行 check 创建数据库，数据丢失请用 restore 从备份恢复到新的数据目录");
  for (const char* name : kFiles) EXPECT_FALSE(fs::exists(s.data_dir() / name)) << name;

  // Every other opener still makes it.
  run([&]() -> boost::asio::awaitable<void> { co_await (co_await open_database(s.data_dir(), s.config())).close(); });
  EXPECT_TRUE(fs::exists(s.data_dir() / "sync.sqlite"));
  run([&]() -> boost::asio::awaitable<void> {
    co_await (co_await open_existing_database(s.data_dir(), s.config())).close();
  });
}

}  // namespace
}  // namespace korvel::db
