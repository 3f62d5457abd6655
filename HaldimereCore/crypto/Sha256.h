// SHA-256 as the whole system writes its fingerprints: 64 lowercase hexadecimal digits, over a
// text at once or over a stream of blocks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace haldimere {

// A running SHA-256 over blocks handed to it one after another. Throws std::runtime_error when
// the digest cannot be made (the crypto library failed to start).
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // The digest of everything handed over so far; the object is spent afterwards.
    std::string finishHex();

    // The digest of `bytes` in one call.
    static std::string hex(std::string_view bytes);

  private:
    evp_md_ctx_st* context_;
};

} // namespace haldimere
