#include "mrm/voice/audio/silero.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <iterator>
#include <numbers>
#include <optional>
#include <utility>

#include "mrm/platform/file_read.hpp"
#include "onnx_reader.hpp"

namespace mrm::voice::audio::silero {

namespace {

constexpr std::size_t kMaxModelBytes = 64u << 20;
constexpr std::size_t kFilter = 256;  // the transform's window
constexpr std::size_t kHop = 128;
constexpr std::size_t kPad = 64;  // reflected at the right end
constexpr std::size_t kPadded = kInput + kPad;
constexpr std::size_t kFrames = (kPadded - kFilter) / kHop + 1;  // 4
constexpr std::size_t kBins = kFilter / 2 + 1;                   // 129

struct ConvShape {
    std::size_t out, in, stride;
};
constexpr ConvShape kEncoder[4] = {{128, kBins, 1}, {64, 128, 2}, {64, 64, 2}, {128, 64, 1}};
constexpr std::size_t kKernel = 3;

constexpr std::size_t conv_len(std::size_t len, std::size_t stride) {
    return (len + 2 - kKernel) / stride + 1;  // padding 1 on both sides
}

// The dot products that make up every layer; cloned for AVX2 and FMA where the processor has
// them (products and sums fused there). Not under ThreadSanitizer: it instruments the clones'
// resolver, which the loader runs before the sanitizer's runtime is up (the program crashes
// before main).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define MRM_SIMD_CLONES \
    __attribute__((target_clones("arch=x86-64-v3", "default"), optimize("fp-contract=fast")))
#else
#define MRM_SIMD_CLONES
#endif

// Eight floats; v8 values never cross a call (by value they would change the ABI between the
// clones), and the unaligned type reads them from any float.
using v8 = float __attribute__((vector_size(32)));
using v8u = float __attribute__((vector_size(32), aligned(4), may_alias));
#define MRM_LOAD8(p) (*reinterpret_cast<const v8u*>(p))

inline float lanes_sum(const v8& a) {
    return ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7]));
}

// out[r] = bias[r] + Σ_c m[r·cols + c]·x[c], for `rows` rows. Eight rows at a time share each
// load of x and keep eight sums in flight (fewer would wait on each sum's last product); each
// row sums in eight lanes, then its tail.
MRM_SIMD_CLONES
void matvec(const float* m, const float* x, const float* bias, std::size_t rows, std::size_t cols,
            float* out) {
    const std::size_t body = cols - cols % 8;
    auto finish = [&](std::size_t r, const v8& acc) {
        const float* row = m + r * cols;
        float s = 0;
        for (std::size_t c = body; c < cols; ++c) s += row[c] * x[c];
        s += lanes_sum(acc);
        out[r] = s + (bias ? bias[r] : 0.0f);
    };
    std::size_t r = 0;
    for (; r + 8 <= rows; r += 8) {
        const float* r0 = m + r * cols;
        v8 a0{}, a1{}, a2{}, a3{}, a4{}, a5{}, a6{}, a7{};
        for (std::size_t c = 0; c < body; c += 8) {
            const v8 xv = MRM_LOAD8(x + c);
            a0 += MRM_LOAD8(r0 + c) * xv;
            a1 += MRM_LOAD8(r0 + cols + c) * xv;
            a2 += MRM_LOAD8(r0 + 2 * cols + c) * xv;
            a3 += MRM_LOAD8(r0 + 3 * cols + c) * xv;
            a4 += MRM_LOAD8(r0 + 4 * cols + c) * xv;
            a5 += MRM_LOAD8(r0 + 5 * cols + c) * xv;
            a6 += MRM_LOAD8(r0 + 6 * cols + c) * xv;
            a7 += MRM_LOAD8(r0 + 7 * cols + c) * xv;
        }
        finish(r, a0);
        finish(r + 1, a1);
        finish(r + 2, a2);
        finish(r + 3, a3);
        finish(r + 4, a4);
        finish(r + 5, a5);
        finish(r + 6, a6);
        finish(r + 7, a7);
    }
    for (; r < rows; ++r) {
        const float* row = m + r * cols;
        v8 acc{};
        for (std::size_t c = 0; c < body; c += 8) acc += MRM_LOAD8(row + c) * MRM_LOAD8(x + c);
        finish(r, acc);
    }
}

// The same for four vectors at once, x_j = x + j·ldx, into out + j·ldo: each row is read once
// for all four (the transform's and the first convolution's weights, the largest, are read
// once a window instead of once a frame). Two rows at a time keep eight sums in flight; every
// sum is formed in the same order as matvec's, so the two agree exactly.
MRM_SIMD_CLONES
void matvec4(const float* m, const float* x, std::size_t ldx, const float* bias, std::size_t rows,
             std::size_t cols, float* out, std::size_t ldo) {
    const std::size_t body = cols - cols % 8;
    const float* x0 = x;
    const float* x1 = x0 + ldx;
    const float* x2 = x1 + ldx;
    const float* x3 = x2 + ldx;
    auto finish = [&](std::size_t r, std::size_t j, const v8& acc) {
        const float* row = m + r * cols;
        const float* xj = x + j * ldx;
        float s = 0;
        for (std::size_t c = body; c < cols; ++c) s += row[c] * xj[c];
        s += lanes_sum(acc);
        out[j * ldo + r] = s + (bias ? bias[r] : 0.0f);
    };
    std::size_t r = 0;
    for (; r + 2 <= rows; r += 2) {
        const float* r0 = m + r * cols;
        const float* r1 = r0 + cols;
        v8 a00{}, a01{}, a02{}, a03{}, a10{}, a11{}, a12{}, a13{};
        for (std::size_t c = 0; c < body; c += 8) {
            const v8 w0 = MRM_LOAD8(r0 + c);
            const v8 w1 = MRM_LOAD8(r1 + c);
            const v8 y0 = MRM_LOAD8(x0 + c);
            const v8 y1 = MRM_LOAD8(x1 + c);
            const v8 y2 = MRM_LOAD8(x2 + c);
            const v8 y3 = MRM_LOAD8(x3 + c);
            a00 += w0 * y0;
            a01 += w0 * y1;
            a02 += w0 * y2;
            a03 += w0 * y3;
            a10 += w1 * y0;
            a11 += w1 * y1;
            a12 += w1 * y2;
            a13 += w1 * y3;
        }
        finish(r, 0, a00);
        finish(r, 1, a01);
        finish(r, 2, a02);
        finish(r, 3, a03);
        finish(r + 1, 0, a10);
        finish(r + 1, 1, a11);
        finish(r + 1, 2, a12);
        finish(r + 1, 3, a13);
    }
    for (; r < rows; ++r) {
        const float* row = m + r * cols;
        v8 a0{}, a1{}, a2{}, a3{};
        for (std::size_t c = 0; c < body; c += 8) {
            const v8 w = MRM_LOAD8(row + c);
            a0 += w * MRM_LOAD8(x0 + c);
            a1 += w * MRM_LOAD8(x1 + c);
            a2 += w * MRM_LOAD8(x2 + c);
            a3 += w * MRM_LOAD8(x3 + c);
        }
        finish(r, 0, a0);
        finish(r, 1, a1);
        finish(r, 2, a2);
        finish(r, 3, a3);
    }
}

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

// tanh through the exponential: the library's tanhf took a sixth of a window, this a few
// instructions, within 1e-7 of it (at the ends exp saturates to 0 or infinity, giving ±1).
float tanh_of(float x) {
    return 2.0f / (1.0f + std::exp(-2.0f * x)) - 1.0f;
}

// The transform's basis is the windowed discrete Fourier transform in the published model:
// row k is w[n]·cos(2πkn/N), row 129 + k ±w[n]·sin(2πkn/N). Then a fast transform of the windowed
// frames gives the same magnitudes without reading the 258 × 256 weights every window. Any other
// basis (or one off by more than float rounding) keeps the product with the basis.
struct FastTransform {
    std::array<float, kFilter> window{};
    // Each stage's factors e^(-2πij/len), j < len/2, one stage after another (len 2 at 1, 4 at
    // 2, … 256 at 128), so a stage reads them in a row.
    std::array<float, kFilter> cos_{}, sin_{};
    std::array<std::uint8_t, kFilter> reversed{};  // bit-reversed order

    static std::optional<FastTransform> of(const std::vector<float>& basis) {
        FastTransform t;
        for (std::size_t n = 0; n < kFilter; ++n) t.window[n] = basis[n];  // row 0: w[n]·cos 0
        constexpr double kTol = 1e-6;
        for (std::size_t k = 0; k < kBins; ++k) {
            double off_plus = 0, off_minus = 0;
            for (std::size_t n = 0; n < kFilter; ++n) {
                const double a = 2 * std::numbers::pi * static_cast<double>((k * n) % kFilter) / kFilter;
                const double w = t.window[n];
                if (std::abs(basis[k * kFilter + n] - w * std::cos(a)) > kTol) return std::nullopt;
                const double im = basis[(kBins + k) * kFilter + n];
                off_plus = std::max(off_plus, std::abs(im - w * std::sin(a)));
                off_minus = std::max(off_minus, std::abs(im + w * std::sin(a)));
            }
            if (std::min(off_plus, off_minus) > kTol) return std::nullopt;
        }
        for (std::size_t len = 2; len <= kFilter; len *= 2)
            for (std::size_t j = 0; j < len / 2; ++j) {
                const double a = 2 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(len);
                t.cos_[len / 2 + j] = static_cast<float>(std::cos(a));
                t.sin_[len / 2 + j] = static_cast<float>(std::sin(a));
            }
        constexpr unsigned kBits = std::countr_zero(kFilter);
        for (std::size_t n = 0; n < kFilter; ++n) {
            unsigned r = 0;
            for (unsigned b = 0; b < kBits; ++b) r |= ((n >> b) & 1u) << (kBits - 1 - b);
            t.reversed[n] = static_cast<std::uint8_t>(r);
        }
        return t;
    }

    void magnitudes(const float* a, const float* b, float* spec, std::size_t stride, std::size_t at_a,
                    std::size_t at_b) const;
};

// The magnitudes of two frames' bins at once: a windowed in the real part, b in the
// imaginary, split by the transform's symmetry. Writes spec[ch·stride + at_a / at_b].
MRM_SIMD_CLONES
void fft_magnitudes(const FastTransform& t, const float* a, const float* b, float* spec, std::size_t stride,
                    std::size_t at_a, std::size_t at_b) {
    std::array<float, kFilter> re, im;
    for (std::size_t n = 0; n < kFilter; ++n) {
        re[t.reversed[n]] = t.window[n] * a[n];
        im[t.reversed[n]] = t.window[n] * b[n];
    }
    for (std::size_t len = 2; len <= kFilter; len *= 2) {
        const std::size_t half = len / 2;
        for (std::size_t i = 0; i < kFilter; i += len)
            for (std::size_t j = 0; j < half; ++j) {
                const float wr = t.cos_[half + j], wi = -t.sin_[half + j];
                const std::size_t p = i + j, q = p + half;
                const float tr = wr * re[q] - wi * im[q];
                const float ti = wr * im[q] + wi * re[q];
                re[q] = re[p] - tr;
                im[q] = im[p] - ti;
                re[p] += tr;
                im[p] += ti;
            }
    }
    for (std::size_t k = 0; k < kBins; ++k) {
        const std::size_t m = (kFilter - k) % kFilter;
        // A[k] = (Z[k] + conj Z[N-k]) / 2, B[k] = (Z[k] - conj Z[N-k]) / 2i.
        const float ar = 0.5f * (re[k] + re[m]), ai = 0.5f * (im[k] - im[m]);
        const float br = 0.5f * (im[k] + im[m]), bi = 0.5f * (re[m] - re[k]);
        spec[k * stride + at_a] = std::sqrt(ar * ar + ai * ai);
        spec[k * stride + at_b] = std::sqrt(br * br + bi * bi);
    }
}

void FastTransform::magnitudes(const float* a, const float* b, float* spec, std::size_t stride,
                               std::size_t at_a, std::size_t at_b) const {
    fft_magnitudes(*this, a, b, spec, stride, at_a, at_b);
}

}  // namespace

struct Model::Weights {
    std::vector<float> basis;           // [258][256]
    std::optional<FastTransform> fast;  // when the basis is the windowed Fourier transform
    std::vector<float> enc_w[4], enc_b[4];
    std::vector<float> w_ih, w_hh, b_ih, b_hh;  // [512][128], gates in, forget, cell, out
    std::vector<float> dec_w;                   // [128]
    float dec_b = 0;
};

Model::Model(std::unique_ptr<Weights> w) : w_(std::move(w)) {
    padded_.resize(kPadded);
    spectrum_.resize(2 * kBins * kFrames);
    col_.resize(kBins * kKernel * kFrames);  // the first convolution has an output per frame
    a_.resize(128 * kFrames);
    b_.resize(128 * kFrames);
    gates_.resize(4 * kHidden);
}

Model::~Model() = default;

bool Model::fast_transform() const {
    return w_->fast.has_value();
}

std::expected<std::unique_ptr<Model>, std::string> Model::from_bytes(std::span<const std::uint8_t> bytes,
                                                                     bool fast_transform) {
    auto model = onnx::read_model(bytes);
    if (!model) return std::unexpected(model.error());

    struct Need {
        const char* name;
        std::vector<std::int64_t> dims;
    };
    const Need needs[] = {
        {"stft.forward_basis_buffer", {2 * kBins, 1, kFilter}},
        {"encoder.0.reparam_conv.weight", {128, kBins, 3}},
        {"encoder.0.reparam_conv.bias", {128}},
        {"encoder.1.reparam_conv.weight", {64, 128, 3}},
        {"encoder.1.reparam_conv.bias", {64}},
        {"encoder.2.reparam_conv.weight", {64, 64, 3}},
        {"encoder.2.reparam_conv.bias", {64}},
        {"encoder.3.reparam_conv.weight", {128, 64, 3}},
        {"encoder.3.reparam_conv.bias", {128}},
        {"decoder.rnn.weight_ih", {4 * kHidden, kHidden}},
        {"decoder.rnn.weight_hh", {4 * kHidden, kHidden}},
        {"decoder.rnn.bias_ih", {4 * kHidden}},
        {"decoder.rnn.bias_hh", {4 * kHidden}},
        {"decoder.decoder.2.weight", {1, kHidden, 1}},
        {"decoder.decoder.2.bias", {1}},
    };
    // The 16 kHz weights: the branch (or main graph) whose transform has a 256-sample window.
    const onnx::Weights* found = nullptr;
    auto fits = [&](const onnx::Weights& w) {
        auto it = w.find(needs[0].name);
        return it != w.end() && it->second.dims == needs[0].dims;
    };
    if (fits(model->top)) found = &model->top;
    for (const auto& b : model->branches)
        if (!found && fits(b.weights)) found = &b.weights;
    if (!found) return std::unexpected(std::string("no 16 kHz voice-activity weights in the model"));

    auto take = [&](const Need& n) -> std::expected<std::vector<float>, std::string> {
        auto it = found->find(n.name);
        if (it == found->end()) return std::unexpected(std::string("the model has no ") + n.name);
        if (it->second.dims != n.dims)
            return std::unexpected(std::string(n.name) + " has an unexpected shape");
        return it->second.values;
    };
    auto w = std::make_unique<Weights>();
    std::vector<float>* slots[] = {&w->basis,    &w->enc_w[0], &w->enc_b[0], &w->enc_w[1], &w->enc_b[1],
                                   &w->enc_w[2], &w->enc_b[2], &w->enc_w[3], &w->enc_b[3], &w->w_ih,
                                   &w->w_hh,     &w->b_ih,     &w->b_hh,     &w->dec_w};
    for (std::size_t i = 0; i < std::size(slots); ++i) {
        auto v = take(needs[i]);
        if (!v) return std::unexpected(v.error());
        *slots[i] = std::move(*v);
    }
    if (fast_transform) w->fast = FastTransform::of(w->basis);
    auto bias = take(needs[14]);
    if (!bias) return std::unexpected(bias.error());
    w->dec_b = (*bias)[0];
    return std::unique_ptr<Model>(new Model(std::move(w)));
}

std::expected<std::unique_ptr<Model>, std::string> Model::from_file(const std::filesystem::path& path,
                                                                    bool fast_transform) {
    // Bounded on the size and again while reading, and only a regular file: one swapped in after the
    // size was looked at (a bigger file, a FIFO) is refused, never read whole or waited on.
    platform::files::ReadOptions options;
    options.limit = kMaxModelBytes;
    auto read = platform::files::read_whole(path, options);
    if (!read) {
        if (read.error().kind == platform::files::ReadError::Kind::TooLarge)
            return std::unexpected(path.string() + ": too large for a voice-activity model");
        return std::unexpected(path.string() + ": " + read.error().reason());
    }
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(read->data()),
                                              read->size());
    auto m = from_bytes(bytes, fast_transform);
    if (!m) return std::unexpected(path.string() + ": " + m.error());
    return m;
}

float Model::run(std::span<const float, kInput> input) {
    const Weights& w = *w_;
    // Reflect the right end, then the transform: 258 filters (real and imaginary parts of 129
    // bins) over four 256-sample frames, 128 apart; the magnitude of each bin.
    std::copy(input.begin(), input.end(), padded_.begin());
    for (std::size_t k = 0; k < kPad; ++k) padded_[kInput + k] = input[kInput - 2 - k];
    float* spec = spectrum_.data();  // [258][frames]
    static_assert(kFrames == 4);
    if (w.fast) {
        for (std::size_t f = 0; f < kFrames; f += 2)
            w.fast->magnitudes(padded_.data() + f * kHop, padded_.data() + (f + 1) * kHop, spec, kFrames, f,
                               f + 1);
    } else {
        float columns[kFrames][2 * kBins];
        matvec4(w.basis.data(), padded_.data(), kHop, nullptr, 2 * kBins, kFilter, columns[0], 2 * kBins);
        for (std::size_t f = 0; f < kFrames; ++f) {
            const float* column = columns[f];
            for (std::size_t ch = 0; ch < kBins; ++ch)
                spec[ch * kFrames + f] =
                    std::sqrt(column[ch] * column[ch] + column[kBins + ch] * column[kBins + ch]);
        }
    }

    // Four convolutions (kernel 3, padding 1) with ReLU; channels × time, row-major.
    const float* in = spec;
    std::size_t in_ch = kBins, len = kFrames;
    float* bufs[2] = {a_.data(), b_.data()};
    for (std::size_t l = 0; l < 4; ++l) {
        const ConvShape& s = kEncoder[l];
        const std::size_t out_len = conv_len(len, s.stride);
        float* out = bufs[l % 2];
        const std::size_t field = in_ch * kKernel;
        // The receptive field of each output t, in the weights' [in][k] order, one after another.
        for (std::size_t t = 0; t < out_len; ++t)
            for (std::size_t i = 0; i < in_ch; ++i)
                for (std::size_t k = 0; k < kKernel; ++k) {
                    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(t * s.stride + k) - 1;
                    col_[t * field + i * kKernel + k] = at < 0 || at >= static_cast<std::ptrdiff_t>(len)
                                                            ? 0.0f
                                                            : in[i * len + static_cast<std::size_t>(at)];
                }
        float res[kFrames][128];
        if (out_len == 4) {
            matvec4(w.enc_w[l].data(), col_.data(), field, w.enc_b[l].data(), s.out, field, res[0], 128);
        } else {
            for (std::size_t t = 0; t < out_len; ++t)
                matvec(w.enc_w[l].data(), col_.data() + t * field, w.enc_b[l].data(), s.out, field, res[t]);
        }
        for (std::size_t t = 0; t < out_len; ++t)
            for (std::size_t o = 0; o < s.out; ++o) out[o * out_len + t] = std::max(res[t][o], 0.0f);
        in = out;
        in_ch = s.out;
        len = out_len;
    }
    // `in` is now 128 channels × 1 step: the LSTM cell's input.
    float* g = gates_.data();
    float hh[4 * kHidden];
    matvec(w.w_ih.data(), in, w.b_ih.data(), 4 * kHidden, kHidden, g);
    matvec(w.w_hh.data(), h_.data(), w.b_hh.data(), 4 * kHidden, kHidden, hh);
    for (std::size_t j = 0; j < 4 * kHidden; ++j) g[j] += hh[j];
    for (std::size_t j = 0; j < kHidden; ++j) {
        const float i = sigmoid(g[j]);
        const float f = sigmoid(g[kHidden + j]);
        const float cell = tanh_of(g[2 * kHidden + j]);
        const float o = sigmoid(g[3 * kHidden + j]);
        c_[j] = f * c_[j] + i * cell;
        h_[j] = o * tanh_of(c_[j]);
    }
    float logit = w.dec_b;
    for (std::size_t j = 0; j < kHidden; ++j) logit += w.dec_w[j] * std::max(h_[j], 0.0f);
    return sigmoid(logit);
}

float Model::process_block(std::span<const float, kBlock> block) {
    float* window = input_.data() + kContext;
    if (!half_) {
        std::copy(block.begin(), block.end(), window);
        half_ = true;
        return last_;
    }
    std::copy(block.begin(), block.end(), window + kBlock);
    half_ = false;
    last_ = run(input_);
    // The end of this window is the next one's context.
    std::copy(input_.end() - kContext, input_.end(), input_.begin());
    return last_;
}

void Model::reset() {
    h_.fill(0);
    c_.fill(0);
    input_.fill(0);
    half_ = false;
    last_ = 0;
}

std::expected<std::unique_ptr<BlockDetector>, std::string> load(const std::filesystem::path& model) {
    auto m = Model::from_file(model);
    if (!m) return std::unexpected(m.error());
    return std::unique_ptr<BlockDetector>(std::move(*m));
}

}  // namespace mrm::voice::audio::silero
