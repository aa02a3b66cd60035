#include "security/passwords.hpp"

#include <argon2.h>
#include <sys/mman.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "security/phc_string.hpp"
#include "security/validators.hpp"
#include "support/base64.hpp"
#include "support/blocking.hpp"
#include "support/failure.hpp"
#include "support/log.hpp"
#include "support/random.hpp"

namespace korvel::security {
namespace {

constexpr std::uint32_t passes = 2;
constexpr std::uint32_t memory_kib = 19456;
constexpr std::uint32_t lanes = 1;
constexpr std::size_t salt_bytes = 16;
constexpr std::size_t hash_bytes = 32;
constexpr std::string_view new_hash_prefix = "$argon2id$v=19$m=19456,t=2,p=1$";

// Stored hashes may name other parameters (older hashes, restored backups), up to this multiple
// of those of new hashes: each verification holds a login permit and a blocking thread for as
// long as it runs and takes the memory it names, and the stored text alone decides both.
constexpr std::uint32_t cost_multiple = 4;
constexpr std::uint32_t max_memory_kib = cost_multiple * memory_kib;
constexpr std::uint32_t max_passes = cost_multiple * passes;
constexpr std::uint32_t max_lanes = cost_multiple * lanes;

// Argon2's working memory, 19 MiB at the parameters of new hashes, kept between hashes instead
// of being mapped and faulted in afresh for every login. No more blocks are kept than hashes
// may run at once in the service (its four login permits); blocks of other sizes, asked for by
// stored hashes with other parameters, are not kept. A kept block is a mapping of its own: one
// taken from a malloc arena (the service maps only blocks past 32 MiB on their own) made every
// verification markedly slower.
class WorkingMemory {
 public:
  static constexpr std::size_t kept_blocks = 4;
  static constexpr std::size_t kept_bytes = std::size_t{memory_kib} * 1024;
  static constexpr std::size_t alignment = 64;

  static int allocate(std::uint8_t** memory, std::size_t bytes) {
    if (bytes == kept_bytes) {
      Kept& kept = kept_blocks_list();
      {
        std::lock_guard lock(kept.mutex);
        if (!kept.blocks.empty()) {
          *memory = kept.blocks.back();
          kept.blocks.pop_back();
          return ARGON2_OK;
        }
      }
      void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      *memory = block == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(block);
      return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
    }
    const std::size_t rounded = (bytes + alignment - 1) / alignment * alignment;
    *memory = static_cast<std::uint8_t*>(std::aligned_alloc(alignment, rounded));
    return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
  }

  // The library has wiped the block before it hands it back.
  static void release(std::uint8_t* memory, std::size_t bytes) {
    if (bytes == kept_bytes) {
      Kept& kept = kept_blocks_list();
      std::lock_guard lock(kept.mutex);
      if (kept.blocks.size() < kept_blocks) {
        kept.blocks.push_back(memory);
        return;
      }
      munmap(memory, bytes);
      return;
    }
    std::free(memory);
  }

 private:
  struct Kept {
    std::mutex mutex;
    std::vector<std::uint8_t*> blocks;
  };
  // Never destroyed: a hash still running on a blocking thread at exit may hand its block back.
  static Kept& kept_blocks_list() {
    static Kept* kept = new Kept;
    return *kept;
  }
};

struct Argon2Call {
  argon2_type type;
  std::uint32_t version;
  std::uint32_t passes;
  std::uint32_t memory_kib;
  std::uint32_t lanes;
};

int run_argon2(const Argon2Call& call, std::string_view password, std::string_view salt, std::string& out) {
  argon2_context context{};
  context.out = reinterpret_cast<std::uint8_t*>(out.data());
  context.outlen = static_cast<std::uint32_t>(out.size());
  // The library reads these two and, without the clearing flags, leaves them as they are.
  context.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(salt.data()));
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.t_cost = call.passes;
  context.m_cost = call.memory_kib;
  context.lanes = call.lanes;
  context.threads = call.lanes;
  context.version = call.version;
  context.allocate_cbk = WorkingMemory::allocate;
  context.free_cbk = WorkingMemory::release;
  context.flags = ARGON2_DEFAULT_FLAGS;
  if (password.size() > ARGON2_MAX_PWD_LENGTH || salt.size() > ARGON2_MAX_SALT_LENGTH) return ARGON2_PWD_TOO_LONG;
  return argon2_ctx(&context, call.type);
}

bool cost_allowed(const PhcString& phc) {
  return phc.memory <= max_memory_kib && phc.passes <= max_passes && phc.lanes <= max_lanes;
}

argon2_type library_type(PhcString::Algorithm algorithm) {
  switch (algorithm) {
    case PhcString::Algorithm::argon2d:
      return Argon2_d;
    case PhcString::Algorithm::argon2i:
      return Argon2_i;
    case PhcString::Algorithm::argon2id:
      break;
  }
  return Argon2_id;
}

}  // namespace

std::string hash_password_blocking(const std::string& password) {
  std::string salt = support::random_bytes(salt_bytes);
  std::string hash(hash_bytes, '\0');
  const int rc = run_argon2({Argon2_id, ARGON2_VERSION_13, passes, memory_kib, lanes}, password, salt, hash);
  if (rc != ARGON2_OK) throw support::Failure(argon2_error_message(rc)).context("password hashing failed");
  std::string out(new_hash_prefix);
  out += support::base64_encode_nopad(salt);
  out += '$';
  out += support::base64_encode_nopad(hash);
  return out;
}

bool verify_password_blocking(const std::string& stored, const std::string& candidate) noexcept {
  try {
    auto phc = parse_phc(stored);
    if (!phc) return false;
    if (!cost_allowed(*phc)) {
      (void)hash_password_blocking(candidate);
      return false;
    }
    std::string computed(phc->hash.size(), '\0');
    const Argon2Call call{library_type(phc->algorithm), phc->version, phc->passes, phc->memory, phc->lanes};
    const int rc = run_argon2(call, candidate, phc->salt, computed);
    if (rc != ARGON2_OK) return false;
    return CRYPTO_memcmp(computed.data(), phc->hash.data(), computed.size()) == 0;
  } catch (...) {
    return false;
  }
}

boost::asio::awaitable<std::string> hash_password(std::string password) {
  validate_password(password);
  try {
    auto work = [pw = std::move(password)] { return hash_password_blocking(pw); };
    co_return co_await support::run_blocking(std::move(work));
  } catch (const support::Failure&) {
    throw;
  } catch (const std::exception& e) {
    throw support::Failure(e.what()).context("password hashing failed");
  }
}

bool within_cost_bounds(std::string_view stored) {
  auto phc = parse_phc(stored);
  return !phc || cost_allowed(*phc);
}

boost::asio::awaitable<bool> verify_password(std::string stored, std::string candidate, std::string account) {
  if (!within_cost_bounds(stored)) {
    // The text came from outside (a restored backup, a hand-edited row): the operator has to
    // replace it, and only this line says which account it is.
    if (account.empty()) {
      support::log_warn(support::log_target::program, "stored password hash exceeds the accepted cost");
    } else {
      support::log_warn(support::log_target::program, "stored password hash exceeds the accepted cost",
                        {{"user_id", account}});
    }
  }
  try {
    auto work = [s = std::move(stored), c = std::move(candidate)] { return verify_password_blocking(s, c); };
    co_return co_await support::run_blocking(std::move(work));
  } catch (...) {
    co_return false;
  }
}

}  // namespace korvel::security
