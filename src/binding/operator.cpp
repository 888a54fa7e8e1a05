// SPDX-License-Identifier: Apache-2.0
// The operator peakwise::keypoints_from_heatmaps: schema, kernels and registration; no Python.
#include <peakwise/keypoints_operator.hpp>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>

#include <ATen/ATen.h>
#include <torch/library.h>
#include <torch/version.h>

#include <peakwise/keypoint_heatmap.hpp>

#include "binding/tensor_bridge.hpp"
#include "decode/driver_checks.hpp"

namespace peakwise {
namespace {

using TensorPair = std::tuple<at::Tensor, at::Tensor>;

// `kernel_size`, not the Python function's `kernel`: torch 2.14's default compile backend passes
// the arguments by name to a function of its own that has an argument `kernel`, and fails.
constexpr const char* kSchema =
    "keypoints_from_heatmaps(Tensor heatmaps, Tensor center, Tensor scale, bool unbiased=False, "
    "str post_process=\"default\", int kernel_size=11, float valid_radius_factor=0.0546875, "
    "bool use_udp=False, str target_type=\"GaussianHeatmap\") -> (Tensor preds, Tensor maxvals)";

std::string owned(c10::string_view text) { return std::string(text.data(), text.size()); }

bool fits_32_bits(int64_t kernel_size) {
    return kernel_size >= std::numeric_limits<int32_t>::min() &&
           kernel_size <= std::numeric_limits<int32_t>::max();
}

// The schema's int has 64 bits, the decoder's kernel 32: refused in every mode, as in Python.
[[noreturn]] void refuse_kernel_size(int64_t kernel_size) {
    throw std::invalid_argument("kernel_size must fit a 32-bit signed integer, got " +
                                std::to_string(kernel_size));
}

TensorPair decode_cpu(const at::Tensor& heatmaps, const at::Tensor& center,
                      const at::Tensor& scale, bool unbiased, c10::string_view post_process,
                      int64_t kernel_size, double valid_radius_factor, bool use_udp,
                      c10::string_view target_type) {
    if (!fits_32_bits(kernel_size)) {
        // Every tensor is reported before any option, as the wrapper does.
        (void)tensor_to_heatmap_view(heatmaps);
        (void)tensor_to_vec_array(center, "center", 0);
        (void)tensor_to_vec_array(scale, "scale", 0);
        refuse_kernel_size(kernel_size);
    }
    // To single precision, as the Python function's conversion rounds it.
    return keypoints_from_heatmaps_wrapper(heatmaps, center, scale, unbiased, owned(post_process),
                                           static_cast<int32_t>(kernel_size),
                                           static_cast<float>(valid_radius_factor), use_udp,
                                           owned(target_type));
}

// Rows that a capture leaves symbolic are compared where it can decide, and otherwise asserted
// when the graph runs; the decoding kernel compares the real rows again in any case.
void check_rows_of(const at::Tensor& list, const char* name, const c10::SymInt& samples) {
    const c10::SymInt rows = list.sym_size(0);
    const auto known_rows = known_size(rows);
    const auto known_samples = known_size(samples);
    if (known_rows && known_samples) {
        detail::check_rows(*known_rows, name, *known_samples);
        return;
    }
#if TORCH_VERSION_MAJOR >= 2
    if (rows.sym_ge(samples).expect_true(__FILE__, __LINE__)) return;
    detail::check_rows(rows.guard_int(__FILE__, __LINE__), name,
                       samples.guard_int(__FILE__, __LINE__));
#endif
}

int32_t known_32_bits(const c10::SymInt& size) {
    // Known sizes have been checked below 2^31; 0 stands for a symbolic one, whose batch the
    // kernel rule then takes as empty (the decoding kernel checks the real sizes).
    return static_cast<int32_t>(known_size(size).value_or(0));
}

// Every check that needs no values, in the decoding kernel's order and with its messages, and
// empty results of the result shapes (symbolic sizes stay symbolic).
TensorPair decode_meta(const at::Tensor& heatmaps, const at::Tensor& center,
                       const at::Tensor& scale, bool unbiased, c10::string_view post_process,
                       int64_t kernel_size, double valid_radius_factor, bool use_udp,
                       c10::string_view target_type) {
    if (!(heatmaps.is_meta() && center.is_meta() && scale.is_meta())) {
        // Meta tensors beside CPU ones reach this kernel too; the decoding kernel refuses the
        // ones that are not on the CPU, rather than this one making results without values.
        return decode_cpu(heatmaps, center, scale, unbiased, post_process, kernel_size,
                          valid_radius_factor, use_udp, target_type);
    }
    check_heatmap_form(heatmaps);
    check_heatmap_sizes(heatmaps.sym_sizes(), heatmaps.sym_numel());
    check_pair_list_form(center, "center");
    check_pair_list_form(scale, "scale");
    if (!fits_32_bits(kernel_size)) refuse_kernel_size(kernel_size);
    const auto kernel = static_cast<int32_t>(kernel_size);
    const c10::SymInt samples = heatmaps.sym_size(0);
    const HeatmapView dims{{}, known_32_bits(samples), known_32_bits(heatmaps.sym_size(1)),
                           known_32_bits(heatmaps.sym_size(2)),
                           known_32_bits(heatmaps.sym_size(3))};
    const int32_t per_keypoint = detail::channels_per_keypoint(
        DecodeOptions{unbiased, owned(post_process), kernel,
                      static_cast<float>(valid_radius_factor), use_udp, owned(target_type)},
        dims);
    check_rows_of(center, "center", samples);
    check_rows_of(scale, "scale", samples);

    const c10::SymInt keypoints = heatmaps.sym_size(1) / c10::SymInt(per_keypoint);
    const auto options = at::TensorOptions().dtype(at::kFloat).device(heatmaps.device());
    return {at::empty_symint({samples, keypoints, c10::SymInt(2)}, options),
            at::empty_symint({samples, keypoints, c10::SymInt(1)}, options)};
}

}  // namespace
}  // namespace peakwise

const char* peakwise::operator_library_version() { return PEAKWISE_VERSION; }

TORCH_LIBRARY(peakwise, m) { m.def(peakwise::kSchema); }

// For every backend, so that sparse, quantized or device tensors get the checks' messages
// (".to_dense()", ".cpu()"), not torch's "Could not run"; the Meta kernel takes meta tensors.
TORCH_LIBRARY_IMPL(peakwise, CompositeExplicitAutograd, m) {
    m.impl("keypoints_from_heatmaps", TORCH_FN(peakwise::decode_cpu));
}

TORCH_LIBRARY_IMPL(peakwise, Meta, m) {
    m.impl("keypoints_from_heatmaps", TORCH_FN(peakwise::decode_meta));
}

// The results depend on no input differentiably; without this, torch 1.13 refuses meta inputs
// that require gradients, and torch 2.x marks the results as requiring them and warns.
TORCH_LIBRARY_IMPL(peakwise, Autograd, m) {
    m.impl("keypoints_from_heatmaps", torch::CppFunction::makeFallthrough());
}
