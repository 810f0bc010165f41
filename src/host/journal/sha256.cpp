// SHA-256 through nettle.
#include "host/journal/sha256.h"

#include <nettle/sha2.h>

// nettle names its functions through macros that would rename ours.
#undef sha256_init
#undef sha256_update
#undef sha256_digest

// Computes SHA-256 piece by piece or in one call: init, then updates in order, then the hex
// digest. The hash state is laid directly over the caller's opaque bytes, so the build must stop
// if it would not fit.
static_assert(sizeof(sha256_ctx) <= sizeof(Sha256::opaque), "Sha256 too small for nettle's state");
static_assert(alignof(sha256_ctx) <= alignof(Sha256), "Sha256 less aligned than nettle's state");

static sha256_ctx* context(Sha256* h) { return reinterpret_cast<sha256_ctx*>(h->opaque); }

void sha256_init(Sha256* h) { nettle_sha256_init(context(h)); }

void sha256_update(Sha256* h, const void* data, size_t size)
{
    nettle_sha256_update(context(h), size, static_cast<const uint8_t*>(data));
}

std::string sha256_hex(Sha256* h)
{
    uint8_t digest[SHA256_DIGEST_SIZE];
    // This also resets the state, so a second call without new data gives the hash of empty input.
    nettle_sha256_digest(context(h), sizeof digest, digest);
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof digest);
    for (uint8_t byte : digest) {
        // High half first: 0xa5 becomes "a5".
        out += HEX[byte >> 4];
        out += HEX[byte & 15];
    }
    return out;
}

std::string sha256_of(const std::string& bytes)
{
    Sha256 h;
    sha256_init(&h);
    sha256_update(&h, bytes.data(), bytes.size());
    return sha256_hex(&h);
}
