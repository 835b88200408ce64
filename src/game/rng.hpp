// The small seeded generator each game of a batch owns: xoshiro256** with its state
// expanded from one 64-bit seed by splitmix64. 32 bytes, trivially copyable, and the same
// stream on every platform, so a seed names the same trajectories everywhere.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <type_traits>

namespace tessly {

// One step of splitmix64: advances state and returns the next output.
constexpr std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

class Rng {
public:
    constexpr Rng() : Rng(0) {}
    constexpr explicit Rng(std::uint64_t seed) {
        for (std::uint64_t& word : s_) word = splitmix64(seed);
    }

    // The generator of stream `stream` under `seed`: the batch gives game i stream i, so
    // a game's draws depend on the seed and its index only.
    static constexpr Rng stream(std::uint64_t seed, std::uint64_t stream) {
        std::uint64_t mixed = seed;
        const std::uint64_t a = splitmix64(mixed);
        std::uint64_t other = stream ^ 0xD1B54A32D192ED03ULL;
        return Rng(a ^ splitmix64(other));
    }

    constexpr std::uint64_t next() {
        const std::uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = std::rotl(s_[3], 45);
        return result;
    }

    // Uniform in [0, n) for n >= 1, without modulo bias (Lemire's multiply-and-reject).
    constexpr std::uint32_t below(std::uint32_t n) {
        std::uint64_t m = (next() >> 32) * n;
        auto low = static_cast<std::uint32_t>(m);
        if (low < n) {
            const std::uint32_t threshold = static_cast<std::uint32_t>(-n) % n;
            while (low < threshold) {
                m = (next() >> 32) * n;
                low = static_cast<std::uint32_t>(m);
            }
        }
        return static_cast<std::uint32_t>(m >> 32);
    }

    friend constexpr bool operator==(const Rng&, const Rng&) = default;

private:
    std::array<std::uint64_t, 4> s_{};
};

static_assert(sizeof(Rng) == 32 && std::is_trivially_copyable_v<Rng>);

}  // namespace tessly
