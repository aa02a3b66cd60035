/*
 * Makes a path absolute by string work alone. An absolute path keeps its leading root, and a
 * relative one is prefixed with the given directory or the current working directory. The path's
 * components are then appended, with empty and "." parts dropped. Both public functions go through
 * make_absolute, and only absolute_data_dir reads the working directory, and only for a relative
 * path.
 */
#include "main/data_dir.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "support/failure.hpp"

namespace korvel::main {
namespace {

void append_components(std::string& out, std::string_view text) {
  std::size_t start = 0;
  // Runs once more at start == size so the final component, which has no slash after it, is still
  // taken. With out "/srv" and text "a//./b", the result is "/srv/a/b".
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (out.empty() || out.back() != '/') out += '/';
      out.append(part);
    }
    start = end + 1;
  }
}

std::string current_directory() {
  // Doubles the buffer from 4096 bytes while getcwd reports ERANGE; any other error is thrown as
  // the system error.
  for (std::size_t size = 4096;; size *= 2) {
    auto buffer = std::make_unique<char[]>(size);
    if (::getcwd(buffer.get(), size) != nullptr) return buffer.get();
    if (errno != ERANGE) throw support::Failure::last_os_error();
  }
}

std::filesystem::path make_absolute(const std::string& text, const std::string* cwd) {
  if (text.empty()) throw support::Failure("cannot make an empty path absolute");
  std::string out;
  if (text.front() == '/') {
    const bool two_slashes = text.starts_with("//") && !text.starts_with("///");
    out = two_slashes ? "//" : "/";
  } else {
    out = cwd != nullptr ? *cwd : current_directory();
  }
  append_components(out, text);
  // The components drop a trailing separator, so it is restored: "data/" against "/srv" becomes
  // "/srv/data/".
  if (text.back() == '/' && out.back() != '/') out += '/';
  return out;
}

}  // namespace

std::filesystem::path lexical_absolute(const std::filesystem::path& path, const std::filesystem::path& cwd) {
  return make_absolute(path.native(), &cwd.native());
}

std::filesystem::path absolute_data_dir(const std::filesystem::path& path) {
  return make_absolute(path.native(), nullptr);
}

}  // namespace korvel::main
