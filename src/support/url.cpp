/*
 * Parses an absolute URL string into a Url with a state machine that reads one character at a
 * time, and turns Url values back into href and origin strings. parse_url cleans the input with
 * prepare_input, then Parser::run walks it once. States hand characters to one another by stepping
 * the shared position p_ back, so the next state rereads them. Hosts go through
 * url_host::parse_host, and path segments collect in segments_ until they are joined at the end.
 * The Url member functions read and change the fields that run fills.
 */
#include "support/url.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "support/failure.hpp"
#include "support/text.hpp"
#include "support/url_host.hpp"

namespace korvel::support {
namespace {

using url_host::append_encoded;

// Sentinel that at() returns for any position outside the input, including one past the end, so
// each state sees an explicit end of input.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return ascii_lower(static_cast<char>(c)); }

// Byte sets for append_encoded: a byte is percent-encoded when it is in the set or outside
// printable ASCII. The query, path and userinfo sets each extend the one before, so userinfo
// encodes the most.
bool in_fragment_set(unsigned char c) { return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool in_query_set(unsigned char c) { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// A two-byte segment such as "C:" or "c|"; the '|' form becomes ':' when it is the first segment
// of a file path.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// The percent forms compare case-insensitively, so "%2E" and ".%2e" count as dots too.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Holds the cleaned input, the Url being built and the pending path segments; parse_url makes one
// Parser per input and calls run once.
class Parser {
 public:
  explicit Parser(std::string input) : in_(std::move(input)) {}

  // Each pass handles the byte at p_, or kEof one past the end. The loop stops after a pass that
  // leaves p_ at or beyond the end, so the end-of-input case runs once, and again in the next
  // state when a state steps back.
  Url run() {
    State state = State::SchemeStart;
    std::string buffer;
    // The two credential flags persist across several '@' in one authority; inside_brackets keeps
    // the colons of an IPv6 literal out of the port split.
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    for (p_ = 0;; ++p_) {
      const int c = at(p_);
      switch (state) {
        case State::SchemeStart:
          if (is_alpha(c)) {
            buffer += lower(c);
            state = State::Scheme;
          } else {
            state = State::NoScheme;
            // Stepping back makes NoScheme see the same character once the loop's ++p_ runs.
            --p_;
          }
          break;

        case State::Scheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += lower(c);
          } else if (c == ':') {
            url_.scheme = std::move(buffer);
            buffer.clear();
            special_ = is_special_scheme(url_.scheme);
            if (url_.scheme == "file") {
              state = State::File;
            } else if (special_) {
              state = State::SpecialAuthoritySlashes;
            } else if (at(p_ + 1) == '/') {
              state = State::PathOrAuthority;
              ++p_;
            } else {
              url_.opaque_path = true;
              state = State::OpaquePath;
            }
          } else {
            state = State::NoScheme;
            buffer.clear();
            // Not a scheme after all: the loop's ++p_ turns -1 into position 0, so NoScheme starts
            // from the first character.
            p_ = -1;
          }
          break;

        case State::NoScheme:
          // Without a base URL nothing relative can be resolved.
          throw Failure("relative URL without a base");

        case State::SpecialAuthoritySlashes:
          state = State::SpecialAuthorityIgnoreSlashes;
          if (c == '/' && at(p_ + 1) == '/')
            ++p_;
          else
            --p_;
          break;

        case State::SpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::Authority;
            --p_;
          }
          break;

        case State::PathOrAuthority:
          if (c == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --p_;
          }
          break;

        case State::Authority:
          if (c == '@') {
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (unsigned char b : buffer) {
              // Only the first ':' across all '@' sections splits username from password; later
              // colons are encoded into the password.
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_encoded(password_token_seen ? url_.password : url_.username, b, in_userinfo_set);
            }
            buffer.clear();
          } else if (ends_authority(c)) {
            if (at_sign_seen && buffer.empty()) throw Failure("empty host");
            p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::Host:
          // A ':' inside "[...]" belongs to an IPv6 literal and does not start the port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) throw Failure("empty host");
            url_.host = url_host::parse_host(buffer, special_);
            buffer.clear();
            state = State::Port;
          } else if (ends_authority(c)) {
            --p_;
            if (special_ && buffer.empty()) throw Failure("empty host");
            url_.host = url_host::parse_host(buffer, special_);
            buffer.clear();
            state = State::PathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
          }
          break;

        case State::Port:
          if (is_digit(c)) {
            buffer += static_cast<char>(c);
          } else if (ends_authority(c)) {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char d : buffer) {
                // Checking after each digit keeps the sum below 65535*10+10, so the uint32 never
                // overflows.
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                if (port > 65535) throw Failure("invalid port number");
              }
              if (default_port(url_.scheme) != port) url_.port = static_cast<std::uint16_t>(port);
              buffer.clear();
            }
            state = State::PathStart;
            --p_;
          } else {
            throw Failure("invalid port number");
          }
          break;

        case State::File:
          url_.host = "";
          if (c == '/' || c == '\\') {
            state = State::FileSlash;
          } else {
            state = State::Path;
            --p_;
          }
          break;

        case State::FileSlash:
          if (c == '/' || c == '\\') {
            state = State::FileHost;
          } else {
            state = State::Path;
            --p_;
          }
          break;

        case State::FileHost:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            // Steps back so the terminator is reread by PathStart or Path; in the drive case the
            // buffer is kept and Path pushes it as the first segment.
            --p_;
            if (is_windows_drive_letter(buffer)) {
              // "file://C:/x" names a drive, not a host; the letter goes on to the path.
              state = State::Path;
            } else if (buffer.empty()) {
              url_.host = "";
              state = State::PathStart;
            } else {
              std::string host = url_host::parse_host(buffer, true);
              // "localhost" as a file host means the same as no host.
              url_.host = host == "localhost" ? "" : host;
              buffer.clear();
              state = State::PathStart;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::PathStart:
          if (special_) {
            state = State::Path;
            if (c != '/' && c != '\\') --p_;
          } else if (c == '?') {
            url_.query = "";
            state = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            state = State::Path;
            if (c != '/') --p_;
          }
          break;

        case State::Path:
          if (c == kEof || c == '/' || (special_ && c == '\\') || c == '?' || c == '#') {
            const bool slash = c == '/' || (special_ && c == '\\');
            // ".." drops the previous segment; at the end of the path an empty segment is added to
            // keep the trailing slash, so "/a/b/.." becomes "/a/".
            if (is_double_dot(buffer)) {
              shorten_path();
              if (!slash) segments_.emplace_back();
            } else if (is_single_dot(buffer)) {
              if (!slash) segments_.emplace_back();
            } else {
              if (url_.scheme == "file" && segments_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
              segments_.push_back(std::move(buffer));
            }
            buffer.clear();
            if (c == '?') {
              url_.query = "";
              state = State::Query;
            } else if (c == '#') {
              url_.fragment = "";
              state = State::Fragment;
            }
          } else {
            // Segments are stored already encoded, which is why the dot checks also match the
            // "%2e" forms.
            append_encoded(buffer, static_cast<unsigned char>(c), in_path_set);
          }
          break;

        case State::OpaquePath:
          if (c == '?') {
            url_.query = "";
            state = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            // The always-false set means opaque paths encode only controls and non-ASCII bytes.
            append_encoded(url_.path, static_cast<unsigned char>(c), [](unsigned char) { return false; });
          }
          break;

        case State::Query:
          if (c == '#') {
            url_.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            // Special schemes also encode the apostrophe in queries.
            append_encoded(*url_.query, static_cast<unsigned char>(c), special_ ? in_special_query_set : in_query_set);
          }
          break;

        case State::Fragment:
          if (c != kEof) append_encoded(*url_.fragment, static_cast<unsigned char>(c), in_fragment_set);
          break;
      }
      if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
    }
    if (!url_.opaque_path) {
      // Each segment adds "/" plus its text, so no segments give an empty path and one empty
      // segment gives "/".
      for (const auto& segment : segments_) url_.path += "/" + segment;
    }
    return std::move(url_);
  }

 private:
  // Bytes come back as unsigned values, so non-ASCII bytes never equal kEof.
  int at(std::ptrdiff_t i) const {
    if (i < 0 || i >= static_cast<std::ptrdiff_t>(in_.size())) return kEof;
    return static_cast<unsigned char>(in_[static_cast<std::size_t>(i)]);
  }

  // Shared by Authority, Host and Port; '\' only ends them for special schemes.
  bool ends_authority(int c) const { return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\'); }

  void shorten_path() {
    if (url_.scheme == "file" && segments_.size() == 1 && is_normalized_windows_drive_letter(segments_[0])) return;
    if (!segments_.empty()) segments_.pop_back();
  }

  std::string in_;
  std::ptrdiff_t p_ = 0;
  Url url_;
  bool special_ = false;
  std::vector<std::string> segments_;
};

std::string prepare_input(std::string_view input) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  // Invalid UTF-8 becomes U+FFFD, as it would when the text is decoded into code points.
  return replace_invalid_utf8(out);
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Url parse_url(std::string_view input) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) throw Failure("URLs more than 4 GB are not supported");
  return Parser(prepare_input(input)).run();
}

// Credentials and port are written only with a host; an empty password drops the ':', while an
// empty username with a password still gives ":pw@".
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Keeps a path that begins with an empty segment from reading back as a host.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  // A blob URL belongs to the origin of the URL it wraps.
  if (scheme == "blob" && opaque_path) {
    // The blob's opaque path is parsed as a fresh absolute URL; a parse failure or any scheme
    // other than http(s) gives "null".
    try {
      Url inner = parse_url(path);
      return inner.scheme == "http" || inner.scheme == "https" ? inner.origin() : "null";
    } catch (const Failure&) {
      return "null";
    }
  }
  // Only special non-file schemes with a host get a tuple origin; a default port is already
  // absent, so it is never written.
  if (!host || !is_special_scheme(scheme) || scheme == "file") return "null";
  std::string out = scheme + "://" + *host;
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

// Reads up to the first ':' and skips tab, LF and CR; a non-letter first character or any other
// invalid character refuses the change, while "HTTPS:x" sets "https".
bool Url::set_scheme(std::string_view value) {
  std::string buffer;
  for (char c : value) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') break;
    const bool first = buffer.empty();
    if (is_alpha(c) || (!first && (is_digit(c) || c == '+' || c == '-' || c == '.')))
      buffer += lower(c);
    else
      return false;
  }
  if (buffer.empty()) return false;
  // Switching between special and non-special schemes is refused, so "http" cannot become "foo".
  if (is_special_scheme(scheme) != is_special_scheme(buffer)) return false;
  if ((!username.empty() || !password.empty() || port) && buffer == "file") return false;
  if (scheme == "file" && host && host->empty()) return false;
  scheme = std::move(buffer);
  // Going from "http" with port 443 to "https" clears the port, so port still holds only
  // non-default values.
  if (port && default_port(scheme) == port) port.reset();
  return true;
}

}  // namespace korvel::support
