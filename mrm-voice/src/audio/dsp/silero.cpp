#include "mrm/voice/audio/silero.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <utility>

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

// The dot products that make up every layer; cloned for AVX2 where the processor has it. Not
// under ThreadSanitizer: it instruments the clones' resolver, which the loader runs before the
// sanitizer's runtime is up (the program crashes before main).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define MRM_SIMD_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define MRM_SIMD_CLONES
#endif

// out[r] = bias[r] + Σ_c m[r·cols + c]·x[c], for `rows` rows.
MRM_SIMD_CLONES
void matvec(const float* m, const float* x, const float* bias, std::size_t rows, std::size_t cols,
            float* out) {
    for (std::size_t r = 0; r < rows; ++r) {
        const float* row = m + r * cols;
        float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        std::size_t c = 0;
        for (; c + 8 <= cols; c += 8)
            for (std::size_t j = 0; j < 8; ++j) acc[j] += row[c + j] * x[c + j];
        float s = 0;
        for (; c < cols; ++c) s += row[c] * x[c];
        s += ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
        out[r] = s + (bias ? bias[r] : 0.0f);
    }
}

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

}  // namespace

struct Model::Weights {
    std::vector<float> basis;  // [258][256]
    std::vector<float> enc_w[4], enc_b[4];
    std::vector<float> w_ih, w_hh, b_ih, b_hh;  // [512][128], gates in, forget, cell, out
    std::vector<float> dec_w;                   // [128]
    float dec_b = 0;
};

Model::Model(std::unique_ptr<Weights> w) : w_(std::move(w)) {
    padded_.resize(kPadded);
    spectrum_.resize(2 * kBins * kFrames);
    col_.resize(kBins * kKernel);
    a_.resize(128 * kFrames);
    b_.resize(128 * kFrames);
    gates_.resize(4 * kHidden);
}

Model::~Model() = default;

std::expected<std::unique_ptr<Model>, std::string> Model::from_bytes(std::span<const std::uint8_t> bytes) {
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
    auto bias = take(needs[14]);
    if (!bias) return std::unexpected(bias.error());
    w->dec_b = (*bias)[0];
    return std::unique_ptr<Model>(new Model(std::move(w)));
}

std::expected<std::unique_ptr<Model>, std::string> Model::from_file(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(path.string() + ": " + ec.message());
    if (size > kMaxModelBytes)
        return std::unexpected(path.string() + ": too large for a voice-activity model");
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(path.string() + ": cannot be opened");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) return std::unexpected(path.string() + ": read failed");
    auto m = from_bytes(bytes);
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
    for (std::size_t f = 0; f < kFrames; ++f) {
        float column[2 * kBins];
        matvec(w.basis.data(), padded_.data() + f * kHop, nullptr, 2 * kBins, kFilter, column);
        for (std::size_t ch = 0; ch < kBins; ++ch)
            spec[ch * kFrames + f] =
                std::sqrt(column[ch] * column[ch] + column[kBins + ch] * column[kBins + ch]);
    }

    // Four convolutions (kernel 3, padding 1) with ReLU; channels × time, row-major.
    const float* in = spec;
    std::size_t in_ch = kBins, len = kFrames;
    float* bufs[2] = {a_.data(), b_.data()};
    for (std::size_t l = 0; l < 4; ++l) {
        const ConvShape& s = kEncoder[l];
        const std::size_t out_len = conv_len(len, s.stride);
        float* out = bufs[l % 2];
        float res[128];
        for (std::size_t t = 0; t < out_len; ++t) {
            // The receptive field of output t, in the weights' [in][k] order.
            for (std::size_t i = 0; i < in_ch; ++i)
                for (std::size_t k = 0; k < kKernel; ++k) {
                    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(t * s.stride + k) - 1;
                    col_[i * kKernel + k] = at < 0 || at >= static_cast<std::ptrdiff_t>(len)
                                                ? 0.0f
                                                : in[i * len + static_cast<std::size_t>(at)];
                }
            matvec(w.enc_w[l].data(), col_.data(), w.enc_b[l].data(), s.out, in_ch * kKernel, res);
            for (std::size_t o = 0; o < s.out; ++o) out[o * out_len + t] = std::max(res[o], 0.0f);
        }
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
        const float cell = std::tanh(g[2 * kHidden + j]);
        const float o = sigmoid(g[3 * kHidden + j]);
        c_[j] = f * c_[j] + i * cell;
        h_[j] = o * std::tanh(c_[j]);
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
