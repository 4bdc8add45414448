/*
 * Hashes bytes into 64 bits, with the amount of mixing set by the caller. Written bytes gather in
 * an eight-byte word, and each full word is mixed into the four-word state. finish() closes a copy
 * of that state, so a hash can be read midway and then written to further.
 */
#pragma once
// SipHash with a chosen number of compression and finalization rounds (1-3 for fingerprints).
#include <cstdint>
#include <cstring>
#include <string_view>

namespace mrm::agents::acp::detail {

class SipHasher {
  public:
    SipHasher(int c_rounds, int d_rounds, std::uint64_t k0 = 0, std::uint64_t k1 = 0)
        : c_(c_rounds),
          d_(d_rounds),
          v0_(k0 ^ 0x736f6d6570736575ULL),
          v1_(k1 ^ 0x646f72616e646f6dULL),
          v2_(k0 ^ 0x6c7967656e657261ULL),
          v3_(k1 ^ 0x7465646279746573ULL) {}

    void write(std::string_view bytes) {
        for (unsigned char b : bytes) {
            // The first byte lands lowest: 0x01 then 0x02 gives 0x0201. How the input is cut into
            // calls leaves no trace, so "ab" then "c" hashes as "abc"; a caller that needs the
            // border must write a separator.
            tail_ |= std::uint64_t{b} << (8 * ntail_);
            ++len_;
            if (++ntail_ == 8) {
                compress(tail_);
                tail_ = 0;
                ntail_ = 0;
            }
        }
    }
    void write_u64(std::uint64_t v) {
        char buf[8];
        for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>((v >> (8 * i)) & 0xff);
        write(std::string_view(buf, 8));
    }
    void write_u8(std::uint8_t v) {
        char c = static_cast<char>(v);
        write(std::string_view(&c, 1));
    }

    std::uint64_t finish() const {
        SipHasher s = *this;
        // At most seven bytes wait in the tail, so the top byte is free for the length modulo 256.
        std::uint64_t b = (static_cast<std::uint64_t>(s.len_ & 0xff) << 56) | s.tail_;
        s.compress(b);
        s.v2_ ^= 0xff;
        for (int i = 0; i < s.d_; ++i) s.round();
        return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
    }

  private:
    // The shift must stay within 1 to 63, since shifting a 64-bit value by 64 is undefined.
    static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    void round() {
        v0_ += v1_;
        v1_ = rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = rotl(v0_, 32);
        v2_ += v3_;
        v3_ = rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = rotl(v2_, 32);
    }
    void compress(std::uint64_t m) {
        v3_ ^= m;
        for (int i = 0; i < c_; ++i) round();
        v0_ ^= m;
    }

    int c_, d_;
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    int ntail_ = 0;
    std::uint64_t len_ = 0;
};

}  // namespace mrm::agents::acp::detail
