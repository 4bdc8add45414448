#pragma once
// Just enough of the ONNX model format (protocol buffers) to take a model's weights by name: the
// graph's nodes, their attributes and sub-graphs, constant tensors and initializers. Every length
// and count is checked against the bytes that remain; nesting is bounded.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace mrm::voice::audio::onnx {

struct Tensor {
    std::vector<std::int64_t> dims;
    std::vector<float> values;  // float tensors only
    [[nodiscard]] std::size_t count() const;
};

// The named float tensors of one graph and of the graphs below it.
using Weights = std::map<std::string, Tensor, std::less<>>;

struct Branch {
    std::string attribute;  // "then_branch", "else_branch", ...
    Weights weights;
};

struct Model {
    Weights top;                   // weights of the main graph
    std::vector<Branch> branches;  // each sub-graph attribute of a main-graph node
};

std::expected<Model, std::string> read_model(std::span<const std::uint8_t> bytes);

}  // namespace mrm::voice::audio::onnx
