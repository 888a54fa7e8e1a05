// SPDX-License-Identifier: Apache-2.0
#include "binding/tensor_bridge.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <pthread.h>

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>
#include <torch/version.h>

#include <peakwise/keypoints_operator.hpp>
#include "binding/strided_copy.hpp"

// at::parallel_for is a template: with torch's OpenMP backend it compiles into this file, and
// without OpenMP here it would run every loop on the calling thread, unnoticed.
#if AT_PARALLEL_OPENMP && !defined(_OPENMP)
#error "torch runs its intra-op threads with OpenMP: build this file with OpenMP"
#endif

namespace peakwise {
namespace {

// torch's intra-op threads (GNU OpenMP's pool in Debian's torch) do not survive fork: a child's
// parallel region waits forever for the parent's threads, or crashes once torch.set_num_threads
// changed the team size. Whether the parent's pool has run (torch's own operators start it too)
// cannot be asked, so a process forked from the one that loaded this library runs serially. A
// flag set by a fork handler, not a comparison of process ids: getpid would add a system call to
// every call. (pthread_atfork fails only when memory runs out as the library loads, which the
// process would not survive.)
std::atomic<bool> forked{false};
[[maybe_unused]] const int fork_handler =
    pthread_atfork(nullptr, nullptr, [] { forked.store(true, std::memory_order_relaxed); });

// The core's loop runner: torch's intra-op threads.
void intra_op_parallel_for(int64_t begin, int64_t end, int64_t grain, const RangeBody& body) {
    if (forked.load(std::memory_order_relaxed)) {
        run_serially(begin, end, grain, body);
        return;
    }
    at::parallel_for(begin, end, grain,
                     [&body](int64_t first, int64_t last) { body(first, last); });
}

// Every size the core keeps, and the heatmap element count, is a 32-bit signed integer.
constexpr int64_t kSizeLimit = int64_t{1} << 31;

// Only a strided layout has a data pointer whose elements can be copied as they lie.
void check_dense(const at::Tensor& tensor, const char* name) {
    TORCH_CHECK(tensor.layout() == at::kStrided, name, " must be a dense tensor, got layout ",
                tensor.layout(), "; convert it with .to_dense()");
}

// Device memory must never be read as host memory. A meta tensor has no values to move.
void check_cpu(const at::Tensor& tensor, const char* name) {
    TORCH_CHECK(tensor.device().is_cpu(), name, " must be a CPU tensor, got device ",
                tensor.device(),
                tensor.is_meta() ? "; a meta tensor holds no values: pass CPU tensors, or all "
                                   "three tensors on the meta device for the result shapes alone"
                                 : "; move it with .cpu()");
}

// One sample given without its batch dimension is the usual cause of a tensor one dimension short.
std::string batch_dimension_hint(const char* name) {
    return std::string("; for one sample add the batch dimension: ") + name + "[None] or " + name +
           ".unsqueeze(0)";
}

// std::bad_alloc, which reaches Python as MemoryError, saying what the memory was for. The text is
// held as std::runtime_error holds its own, so that copying the exception cannot throw.
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(const std::string& message) : message_("out of memory: " + message) {}
    const char* what() const noexcept override { return message_.what(); }

private:
    std::runtime_error message_;
};

// `allocate()`, whose failure names the `floats` it needed and, from `purpose()`, what for.
template <typename Allocate, typename Purpose>
auto allocating(int64_t floats, const Purpose& purpose, const Allocate& allocate)
    -> decltype(allocate()) {
    try {
        return allocate();
    } catch (const std::bad_alloc&) {
        throw OutOfMemory("cannot allocate " + std::to_string(floats * int64_t{sizeof(float)}) +
                          " bytes for " + purpose());
    }
}

// A storage resized after the tensor was made can leave strides that reach memory the tensor does
// not own. Nested tensors have no strides.
void check_within_storage(const at::Tensor& tensor, const char* name) {
    if (tensor.is_nested() || tensor.numel() == 0) return;
    int64_t last = tensor.storage_offset();
    bool overflow = false;
    for (int64_t d = 0; d < tensor.dim(); ++d) {
        int64_t reach = 0;
        overflow |= __builtin_mul_overflow(tensor.size(d) - 1, tensor.stride(d), &reach);
        overflow |= __builtin_add_overflow(last, reach, &last);
    }
    if (overflow) last = std::numeric_limits<int64_t>::max();
    const int64_t available =
        static_cast<int64_t>(tensor.storage().nbytes() / tensor.element_size());
    TORCH_CHECK(last < available, name, " reaches past the end of its storage: sizes ",
                tensor.sizes(), " and strides ", tensor.strides(), " from offset ",
                tensor.storage_offset(), " reach element ", last, " of a storage of ", available,
                " elements");
}

void check_size(int64_t size, const char* name, const char* what) {
    TORCH_CHECK(size < kSizeLimit, name, " is too large: its ", what, " is ", size,
                ", and must be below 2^31");
}

bool holds_row_major_values(const at::Tensor& tensor) {
    return tensor.is_contiguous() && !tensor.is_neg();
}

// The values the caller sees, in row-major order, in memory of our own: so running out of memory
// is std::bad_alloc, which reaches Python as MemoryError. Other layouts and torch's lazy negation
// are gathered on our loop runner: torch's copy_ would go parallel, and hang in a fork child.
std::vector<float> row_major_values(const at::Tensor& tensor) {
    const float* const first = tensor.data_ptr<float>();
    if (holds_row_major_values(tensor)) return std::vector<float>(first, first + tensor.numel());
    std::vector<float> values(static_cast<std::size_t>(tensor.numel()));
    detail::copy_strided(first, {tensor.sizes().data(), tensor.sizes().size()},
                         {tensor.strides().data(), tensor.strides().size()}, tensor.is_neg(),
                         values.data(), intra_op_parallel_for);
    return values;
}

Array4D checked_heatmap_dims(const at::Tensor& tensor) {
    check_heatmap_form(tensor);
    check_cpu(tensor, "heatmaps");
    check_within_storage(tensor, "heatmaps");
    check_heatmap_sizes(tensor.sym_sizes(), tensor.sym_numel());
    const auto size = [&tensor](int64_t d) { return static_cast<int32_t>(tensor.size(d)); };
    return {{}, size(0), size(1), size(2), size(3)};
}

// Set by set_warning_sink: the module sets one as it is imported.
std::atomic<void (*)(const std::string&)> warning_sink{nullptr};

// A caller's handler (torch's Python layer installs one around a TorchScript call) gets every
// warning through TORCH_WARN, for Python's filters to decide. Under torch's own, which writes to
// stderr, the sink gets them, or without one the process sees each warning once.
void warn_through_torch(const std::string& message) {
#if TORCH_VERSION_MAJOR >= 2
    c10::WarningHandler* const handler = c10::WarningUtils::get_warning_handler();
#else
    c10::WarningHandler* const handler = c10::Warning::get_warning_handler();
#endif
    if (typeid(*handler) != typeid(c10::WarningHandler)) {
        TORCH_WARN(message);
    } else if (const auto sink = warning_sink.load()) {
        sink(message);
    } else {
        warn_once_per_process(message);
    }
}

at::Tensor array3d_to_tensor(const Array3D& array, const char* name) {
    at::Tensor tensor;
    try {
        tensor = at::empty({array.N, array.K, array.C}, at::TensorOptions().dtype(at::kFloat));
    } catch (const c10::Error&) {
        // With these options and sizes below 2^31 only the allocator can fail, and torch reports
        // that as its own error; Python must see MemoryError, as for every other allocation.
        throw OutOfMemory("cannot allocate " + std::to_string(array.data.size() * sizeof(float)) +
                          " bytes for the result " + name + " of shape [" +
                          std::to_string(array.N) + ", " + std::to_string(array.K) + ", " +
                          std::to_string(array.C) + "]");
    }
    if (!array.data.empty()) {
        std::memcpy(tensor.data_ptr<float>(), array.data.data(), array.data.size() * sizeof(float));
    }
    return tensor;
}

}  // namespace

void set_warning_sink(void (*sink)(const std::string& message)) {
    warning_sink.store(sink);
}

void check_heatmap_form(const at::Tensor& tensor) {
    TORCH_CHECK(tensor.dim() == 4, "heatmaps must be 4D, got a tensor with ", tensor.dim(),
                " dimensions", tensor.dim() == 3 ? batch_dimension_hint("heatmaps") : "");
    TORCH_CHECK(tensor.scalar_type() == at::kFloat, "heatmaps must be float32, got ",
                tensor.scalar_type(), "; convert it with .float()");
    check_dense(tensor, "heatmaps");
}

void check_heatmap_sizes(c10::SymIntArrayRef sizes, const c10::SymInt& numel) {
    static const char* const kSizeNames[] = {"batch size", "channel count", "height", "width"};
    for (std::size_t d = 0; d < 4; ++d) {
        if (const auto size = known_size(sizes[d])) check_size(*size, "heatmaps", kSizeNames[d]);
    }
    if (const auto count = known_size(numel)) check_size(*count, "heatmaps", "element count");
}

void check_pair_list_form(const at::Tensor& tensor, const char* name) {
    TORCH_CHECK(tensor.dim() == 2 && tensor.sym_size(1) == 2, "Tensor must be Nx2, got ", name,
                " of shape ", tensor.sym_sizes(),
                tensor.dim() == 1 && tensor.sym_size(0) == 2 ? batch_dimension_hint(name) : "");
    TORCH_CHECK(tensor.scalar_type() == at::kFloat, "Tensor must be float32, got ", name,
                " of type ", tensor.scalar_type(), "; convert it with .float()");
    check_dense(tensor, name);
}

HeatmapInput tensor_to_heatmap_view(at::Tensor tensor) {
    Array4D array = checked_heatmap_dims(tensor);
    HeatmapInput input;
    if (holds_row_major_values(tensor)) {
        input.view = {{tensor.data_ptr<float>(), static_cast<std::size_t>(tensor.numel())},
                      array.N, array.K, array.H, array.W};
        input.tensor = std::move(tensor);
    } else {
        const auto purpose = [&tensor] {
            return "a row-major copy of heatmaps of shape " + c10::str(tensor.sizes());
        };
        array.data = allocating(tensor.numel(), purpose, [&tensor] {
            return row_major_values(tensor);
        });
        input.copy = std::move(array);
        input.view = view_of(input.copy);
    }
    return input;
}

CenterScaleList tensor_to_vec_array(at::Tensor tensor, const char* name, int64_t rows_needed) {
    check_pair_list_form(tensor, name);
    check_cpu(tensor, name);
    check_within_storage(tensor, name);
    const int64_t rows = std::min(tensor.size(0), std::max<int64_t>(rows_needed, 0));
    check_size(rows, name, "row count");

    if (rows < tensor.size(0)) tensor = tensor.narrow(0, 0, rows);
    // Two floats a row in the copy, and two in the list.
    return allocating(
        4 * rows, [name, rows] { return "the " + std::to_string(rows) + " rows of " + name; },
        [&tensor, rows] {
            const std::vector<float> values = row_major_values(tensor);
            CenterScaleList list(static_cast<std::size_t>(rows));
            for (int64_t i = 0; i < rows; ++i) {
                list[static_cast<std::size_t>(i)] = {values[2 * i], values[2 * i + 1]};
            }
            return list;
        });
}

std::tuple<at::Tensor, at::Tensor> keypoints_from_heatmaps_wrapper(
    at::Tensor heatmaps, at::Tensor center, at::Tensor scale, bool unbiased,
    std::string post_process, int32_t kernel, float valid_radius_factor, bool use_udp,
    std::string target_type) {
    // The core reads the tensor's own memory, as torch's operators do: another thread may write it
    // meanwhile (both Python entries release the interpreter lock), and the results are then of
    // some mix of the values, read within the tensor.
    const HeatmapInput maps = tensor_to_heatmap_view(std::move(heatmaps));
    const CenterScaleList centers = tensor_to_vec_array(std::move(center), "center", maps.view.N);
    const CenterScaleList scales = tensor_to_vec_array(std::move(scale), "scale", maps.view.N);
    const HeatmapView& view = maps.view;
    const auto [preds, maxvals] = [&] {
        try {
            return keypoints_from_heatmaps(
                view, centers, scales,
                DecodeOptions{unbiased, std::move(post_process), kernel, valid_radius_factor,
                              use_udp, std::move(target_type)},
                intra_op_parallel_for, warn_through_torch);
        } catch (const std::bad_alloc&) {
            // The core's buffers and OpenCV's images do not say their size.
            throw OutOfMemory("cannot allocate the decoder's results and working memory for "
                              "heatmaps of shape [" + std::to_string(view.N) + ", " +
                              std::to_string(view.K) + ", " + std::to_string(view.H) + ", " +
                              std::to_string(view.W) +
                              "]; decode fewer samples per call, or on fewer threads "
                              "(torch.set_num_threads), each of which holds working memory");
        }
    }();
    return {array3d_to_tensor(preds, "preds"), array3d_to_tensor(maxvals, "maxvals")};
}

}  // namespace peakwise
