#pragma once
// The namespaces a user's bundles live in, with the size each may take: the ciphertext a client
// may upload, and the body that carries it. An upload and a restored backup are held to the same
// figures, so they are written here once.
#include <array>
#include <cstdint>
#include <string_view>

#include "support/base64.hpp"

namespace korvel::domain {

struct Namespace {
  std::string_view name;
  std::uint64_t ciphertext_limit;  // decoded ciphertext bytes
  // Room for the base64 text of a ciphertext at the limit, plus the envelope around it.
  constexpr std::uint64_t body_limit() const { return support::base64_length(ciphertext_limit) + 32'768; }
};

inline constexpr std::uint64_t mib = 1'048'576;

inline constexpr std::array<Namespace, 3> namespaces{{
    {"skins", 20 * mib},
    {"config", 1 * mib},
    {"lexicon", 50 * mib},
}};

// The namespace of that name, byte for byte (no decoding, case folding or trimming); nullptr
// for any other text.
constexpr const Namespace* find_namespace(std::string_view name) {
  for (const Namespace& ns : namespaces) {
    if (ns.name == name) return &ns;
  }
  return nullptr;
}

// The body limit of the namespace that allows the most.
constexpr std::uint64_t largest_body_limit() {
  std::uint64_t largest = 0;
  for (const Namespace& ns : namespaces) largest = ns.body_limit() > largest ? ns.body_limit() : largest;
  return largest;
}

static_assert(find_namespace("skins")->body_limit() == 27'994'796);
static_assert(find_namespace("config")->body_limit() == 1'430'872);
static_assert(find_namespace("lexicon")->body_limit() == 69'937'836);

}  // namespace korvel::domain
