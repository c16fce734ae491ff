// MD5 (RFC 1321) of a byte stream fed in pieces, for the checkpoint keys:
// the same digest as tools::md5sum() of a file holding the same bytes.
// Contract: Md5 m; m.update(bytes, n) any number of times; m.hex(out)
// writes the 32 lower-case hex digits and a terminating NUL into out[33].
// No allocation, no R, no exceptions.
#ifndef KAVRO_MD5_H
#define KAVRO_MD5_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kavro {

// Computes an MD5 digest incrementally, so input can arrive in pieces of any size and the split
// does not affect the result. update() counts the bytes and passes each complete 64-byte block to
// transform(), which folds it into state_; a remainder waits in block_ for the next call. hex()
// feeds the padding and length through update() itself, then prints state_. It therefore changes
// the state: call it once, after the last update(), and use a new object for another digest.
class Md5 {
   public:
    Md5() : count_(0), used_(0) {
        state_[0] = 0x67452301u;
        state_[1] = 0xefcdab89u;
        state_[2] = 0x98badcfeu;
        state_[3] = 0x10325476u;
    }

    void update(const unsigned char* bytes, std::size_t n) {
        count_ += static_cast<std::uint64_t>(n);
        // Fill the pending block first, then whole blocks straight from
        // the input, then keep the rest.
        if (used_ > 0) {
            std::size_t take = 64 - used_;
            if (take > n) take = n;
            std::memcpy(block_ + used_, bytes, take);
            used_ += take;
            bytes += take;
            n -= take;
            // Here the input ran out before the block filled, so n is 0 and the partial block must
            // wait.
            if (used_ < 64) return;
            transform(block_);
            used_ = 0;
        }
        while (n >= 64) {
            transform(bytes);
            bytes += 64;
            n -= 64;
        }
        // used_ is 0 here, so the tail goes to the start of block_; with no tail it stays 0.
        if (n > 0) {
            std::memcpy(block_, bytes, n);
            used_ = n;
        }
    }

    void hex(char* out) {
        // The first padding byte is 0x80 and the rest are zero. The longest run is 64 bytes, at
        // used_ == 56 (120 - 56); used_ == 55 needs just 1.
        unsigned char pad[72] = {0x80};
        // Taken before the padding, because update() adds the padding to count_ too. The product
        // wraps modulo 2^64, as MD5 defines the length.
        std::uint64_t bits = count_ * 8u;
        // Padding to 56 bytes mod 64, then the length in bits, little
        // endian.
        std::size_t n_pad = (used_ < 56) ? 56 - used_ : 120 - used_;
        unsigned char len[8];
        for (int i = 0; i < 8; ++i)
            len[i] = static_cast<unsigned char>(bits >> (8 * i));
        update(pad, n_pad);
        // These 8 bytes complete the block, so the final transform() runs inside this call.
        update(len, 8);
        static const char digits[] = "0123456789abcdef";
        for (int i = 0; i < 16; ++i) {
            // Takes each word's lowest byte first: 0x67452301 would print as 01234567.
            unsigned v = (state_[i / 4] >> (8 * (i % 4))) & 0xffu;
            out[2 * i] = digits[v >> 4];
            out[2 * i + 1] = digits[v & 0xfu];
        }
        out[32] = '\0';
    }

   private:
    // s must lie in 1 to 31, since a shift by 32 is undefined; the table S stays within 4 to 23.
    static std::uint32_t rotl(std::uint32_t x, int s) {
        return (x << s) | (x >> (32 - s));
    }

    void transform(const unsigned char* b) {
        static const std::uint32_t K[64] = {
            0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu,
            0x4787c62au, 0xa8304613u, 0xfd469501u, 0x698098d8u, 0x8b44f7afu,
            0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u, 0xa679438eu,
            0x49b40821u, 0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau,
            0xd62f105du, 0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u, 0x21e1cde6u,
            0xc33707d6u, 0xf4d50d87u, 0x455a14edu, 0xa9e3e905u, 0xfcefa3f8u,
            0x676f02d9u, 0x8d2a4c8au, 0xfffa3942u, 0x8771f681u, 0x6d9d6122u,
            0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u,
            0x289b7ec6u, 0xeaa127fau, 0xd4ef3085u, 0x04881d05u, 0xd9d4d039u,
            0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u, 0xf4292244u, 0x432aff97u,
            0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du,
            0x85845dd1u, 0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u,
            0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu, 0xeb86d391u};
        static const int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  7, 12, 17, 22, 5, 9,  14, 20, 5, 9,  14, 20,
                                  5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
                                  6, 10, 15, 21};
        std::uint32_t M[16];
        // The block's words, little endian whatever the machine.
        for (int i = 0; i < 16; ++i)
            M[i] = static_cast<std::uint32_t>(b[4 * i]) |
                   (static_cast<std::uint32_t>(b[4 * i + 1]) << 8) |
                   (static_cast<std::uint32_t>(b[4 * i + 2]) << 16) |
                   (static_cast<std::uint32_t>(b[4 * i + 3]) << 24);
        std::uint32_t a = state_[0], bb = state_[1], c = state_[2],
                      d = state_[3];
        for (int i = 0; i < 64; ++i) {
            std::uint32_t f;
            int g;
            if (i < 16) {
                f = (bb & c) | (~bb & d);
                g = i;
            } else if (i < 32) {
                f = (d & bb) | (~d & c);
                // The multipliers 5, 3 and 7 are odd, so each group of 16 steps reads every
                // message word once; i = 16 gives 81 % 16 = 1.
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = bb ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (bb | ~d);
                g = (7 * i) % 16;
            }
            std::uint32_t next = d;
            d = c;
            c = bb;
            // f was formed before the registers moved, so it still reflects the old values; the
            // unsigned sums wrap modulo 2^32 as required.
            bb = bb + rotl(a + f + K[i] + M[g], S[i]);
            a = next;
        }
        // Adding to the earlier state, not replacing it, chains this block to those before it.
        state_[0] += a;
        state_[1] += bb;
        state_[2] += c;
        state_[3] += d;
    }

    std::uint32_t state_[4];
    std::uint64_t count_;
    // Bytes pending in block_, below 64 whenever update() returns.
    std::size_t used_;
    unsigned char block_[64];
};

}  // namespace kavro

#endif  // KAVRO_MD5_H
