/*
 * Walks a serialized ONNX model and gathers its named float tensors into weight maps. read_model
 * finds the graph, read_graph goes through its nodes and initializers, and read_node goes through
 * node attributes, calling read_graph again for sub-graphs. Tensors found on either path are
 * decoded by read_tensor and stored by keep. Each level runs its own Reader over a subspan of the
 * caller's bytes, so payloads are copied only when names, dimensions and values are built. The
 * first error ends the whole read and travels up as text.
 */
#include "onnx_reader.hpp"

#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

namespace mrm::voice::audio::onnx {

namespace {

// The main graph has depth 0 and the test is `depth > kMaxDepth`, so sub-graphs down to depth 16
// are read and depth 17 is refused. This bounds the recursion between read_graph and read_node,
// and with it the stack.
constexpr int kMaxDepth = 16;
constexpr int kFloat = 1;  // TensorProto.DataType.FLOAT

// One Field is reused for a whole message. Reader::next sets `varint` for wire type 0 and `bytes`
// for types 1, 2 and 5; the other member keeps what an earlier field left there, so `wire` tells
// which one is current.
struct Field {
    std::uint32_t number = 0;
    std::uint32_t wire = 0;
    std::uint64_t varint = 0;
    std::span<const std::uint8_t> bytes;  // length-delimited and fixed-size payloads
};

// Reads the fields of one message in order.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

    // False at the end; sets `error` on a malformed field.
    bool next(Field& f, std::string& error) {
        // The end and a failure both return false, so callers look at the error string after their
        // loop: still empty means the message was read to its end.
        if (pos_ >= b_.size()) return false;
        std::uint64_t key = 0;
        if (!varint(key)) return fail(error, "truncated field key");
        // The low three bits are the wire type, the rest the field number: key 0x3A (58) gives
        // number 7 and wire type 2, the graph field read_model looks for.
        f.number = static_cast<std::uint32_t>(key >> 3);
        f.wire = static_cast<std::uint32_t>(key & 7);
        switch (f.wire) {
            case 0:
                if (!varint(f.varint)) return fail(error, "truncated varint");
                return true;
            case 1:
                return fixed(f, 8, error);
            case 5:
                return fixed(f, 4, error);
            case 2: {
                std::uint64_t n = 0;
                if (!varint(n)) return fail(error, "truncated length");
                // Compared with the bytes that remain, not as pos_ + n, which could wrap for a
                // huge n. pos_ never passes the size, so the subtraction cannot wrap.
                if (n > b_.size() - pos_) return fail(error, "length beyond the end of the message");
                f.bytes = b_.subspan(pos_, static_cast<std::size_t>(n));
                pos_ += static_cast<std::size_t>(n);
                return true;
            }
            default:
                return fail(error, "unsupported wire type " + std::to_string(f.wire));
        }
    }

  private:
    // Seven bits per byte, lowest group first, high bit set while more follow: 0x80 0x02 gives 0 +
    // (2 << 7) = 256. The shift stops at 63, so a value still unfinished after ten bytes fails
    // just like one cut off by the end.
    bool varint(std::uint64_t& out) {
        out = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= b_.size()) return false;
            const std::uint8_t c = b_[pos_++];
            out |= static_cast<std::uint64_t>(c & 0x7f) << shift;
            if (c < 0x80) return true;
        }
        return false;
    }
    bool fixed(Field& f, std::size_t n, std::string& error) {
        if (n > b_.size() - pos_) return fail(error, "truncated fixed field");
        f.bytes = b_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    // Moving to the end makes every later next() return false, so nothing is decoded from the
    // middle of a broken field.
    bool fail(std::string& error, std::string text) {
        error = std::move(text);
        pos_ = b_.size();
        return false;
    }
    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
};

// The view points into the model bytes; callers copy it into a std::string before keeping it.
std::string_view text(const Field& f) {
    return {reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()};
}

// Appends to `out`, and values decoded before a failure stay there; read_tensor then gives up the
// whole tensor. Empty input succeeds and adds nothing.
bool read_packed_varints(std::span<const std::uint8_t> b, std::vector<std::int64_t>& out) {
    std::size_t pos = 0;
    while (pos < b.size()) {
        std::uint64_t v = 0;
        int shift = 0;
        for (;; shift += 7) {
            if (pos >= b.size() || shift >= 64) return false;
            const std::uint8_t c = b[pos++];
            v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
            if (c < 0x80) break;
        }
        out.push_back(static_cast<std::int64_t>(v));
    }
    return true;
}

void append_floats(std::span<const std::uint8_t> b, std::vector<float>& out) {
    const std::size_t n = b.size() / 4;
    const std::size_t at = out.size();
    out.resize(at + n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t u = 0;
        // A payload can start at any byte offset, so the four bytes are copied, not read through a
        // float pointer.
        std::memcpy(&u, b.data() + 4 * i, 4);
        if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
        out[at + i] = std::bit_cast<float>(u);
    }
}

struct NamedTensor {
    std::string name;
    Tensor tensor;
    bool is_float = false;
};

std::expected<NamedTensor, std::string> read_tensor(std::span<const std::uint8_t> b) {
    NamedTensor t;
    std::int64_t data_type = 0;
    // Optional, so that absent raw data differs from present but empty data: a tensor with a zero
    // dimension has 0 values and rightly matches 0 bytes.
    std::optional<std::span<const std::uint8_t>> raw;
    std::vector<float> listed;
    Reader r(b);
    Field f;
    std::string err;
    while (r.next(f, err)) {
        if (f.number == 1) {
            // Dimensions come one varint per field or packed together in one payload; both forms
            // append in order.
            if (f.wire == 0)
                t.tensor.dims.push_back(static_cast<std::int64_t>(f.varint));
            else if (f.wire == 2 && !read_packed_varints(f.bytes, t.tensor.dims))
                return std::unexpected(std::string("bad tensor dimensions"));
        } else if (f.number == 2 && f.wire == 0) {
            data_type = static_cast<std::int64_t>(f.varint);
        } else if (f.number == 4) {  // float_data, packed or not
            append_floats(f.bytes, listed);
        } else if (f.number == 8 && f.wire == 2) {
            t.name = std::string(text(f));
        } else if (f.number == 9 && f.wire == 2) {
            raw = f.bytes;
        } else if (f.number == 14) {
            return std::unexpected("tensor " + t.name + " keeps its data outside the model file");
        }
    }
    if (!err.empty()) return std::unexpected("tensor: " + err);
    t.is_float = data_type == kFloat;
    // Other types leave before the size checks, with no values, and keep drops them, so an integer
    // constant does not fail the model.
    if (!t.is_float) return t;
    // Starts at 1 because a tensor without dimensions is a scalar with one value. Dimensions {258,
    // 1, 256} give 66048 values, or 264192 raw bytes.
    std::size_t count = 1;
    for (auto d : t.tensor.dims) {
        // With each dimension at most 2^24 and the running count at most 2^26, a product stays
        // within 2^50 before it is tested, so a 64-bit size cannot overflow.
        if (d < 0 || d > (1 << 24)) return std::unexpected("tensor " + t.name + ": bad dimension");
        count *= static_cast<std::size_t>(d);
        if (count > (std::size_t{1} << 26)) return std::unexpected("tensor " + t.name + ": too large");
    }
    if (raw) {
        if (raw->size() != 4 * count)
            return std::unexpected("tensor " + t.name + ": data size does not match");
        append_floats(*raw, t.tensor.values);
    } else {
        if (listed.size() != count) return std::unexpected("tensor " + t.name + ": data size does not match");
        t.tensor.values = std::move(listed);
    }
    return t;
}

std::expected<void, std::string> read_graph(std::span<const std::uint8_t> b, int depth, Weights& into,
                                            std::vector<Branch>* branches);

// Tensors that are unnamed or not float are dropped silently; a repeated name replaces the earlier
// tensor.
void keep(Weights& into, NamedTensor&& t) {
    if (t.is_float && !t.name.empty()) into.insert_or_assign(std::move(t.name), std::move(t.tensor));
}

// A node: a Constant's tensor is kept under its own name; sub-graphs are read below.
std::expected<void, std::string> read_node(std::span<const std::uint8_t> b, int depth, Weights& into,
                                           std::vector<Branch>* branches) {
    Reader r(b);
    Field f;
    std::string err;
    while (r.next(f, err)) {
        if (f.number != 5 || f.wire != 2) continue;  // attributes only
        std::string attr_name;
        Reader ar(f.bytes);
        Field af;
        std::string aerr;
        // Payloads are held until the attribute has been read to its end, since its name may come
        // after them and a Branch needs it.
        std::vector<std::span<const std::uint8_t>> tensors, graphs;
        while (ar.next(af, aerr)) {
            if (af.wire != 2) continue;
            if (af.number == 1) attr_name = std::string(text(af));
            if (af.number == 5) tensors.push_back(af.bytes);
            if (af.number == 6) graphs.push_back(af.bytes);
        }
        if (!aerr.empty()) return std::unexpected("attribute: " + aerr);
        for (auto t : tensors) {
            auto nt = read_tensor(t);
            if (!nt) return std::unexpected(nt.error());
            keep(into, std::move(*nt));
        }
        for (auto g : graphs) {
            // `branches` is set only for nodes of the main graph. Each of their sub-graphs gets a
            // map of its own, so two branches using the same tensor names do not overwrite each
            // other; deeper graphs get null and merge into the map of the branch around them.
            if (branches) {
                Branch br{attr_name, {}};
                if (auto ok = read_graph(g, depth + 1, br.weights, nullptr); !ok) return ok;
                branches->push_back(std::move(br));
            } else if (auto ok = read_graph(g, depth + 1, into, nullptr); !ok) {
                return ok;
            }
        }
    }
    if (!err.empty()) return std::unexpected("node: " + err);
    return {};
}

std::expected<void, std::string> read_graph(std::span<const std::uint8_t> b, int depth, Weights& into,
                                            std::vector<Branch>* branches) {
    if (depth > kMaxDepth) return std::unexpected(std::string("graphs nested too deeply"));
    Reader r(b);
    Field f;
    std::string err;
    while (r.next(f, err)) {
        if (f.wire != 2) continue;
        if (f.number == 1) {
            if (auto ok = read_node(f.bytes, depth, into, branches); !ok) return ok;
        } else if (f.number == 5) {  // initializer
            auto nt = read_tensor(f.bytes);
            if (!nt) return std::unexpected(nt.error());
            keep(into, std::move(*nt));
        }
    }
    if (!err.empty()) return std::unexpected("graph: " + err);
    return {};
}

}  // namespace

// Counts the stored values, not the product of `dims`; read_tensor has made the two equal for each
// float tensor it returns.
std::size_t Tensor::count() const {
    return values.size();
}

std::expected<Model, std::string> read_model(std::span<const std::uint8_t> bytes) {
    Model m;
    bool graph_seen = false;
    Reader r(bytes);
    Field f;
    std::string err;
    while (r.next(f, err)) {
        if (f.number != 7 || f.wire != 2) continue;  // ModelProto.graph
        // Tells a missing graph from one without float tensors: empty input parses without error
        // yet is refused below, while a graph with no weights gives an empty Model.
        graph_seen = true;
        if (auto ok = read_graph(f.bytes, 0, m.top, &m.branches); !ok) return std::unexpected(ok.error());
    }
    if (!err.empty()) return std::unexpected("model: " + err);
    if (!graph_seen) return std::unexpected(std::string("not an ONNX model (no graph)"));
    return m;
}

}  // namespace mrm::voice::audio::onnx
