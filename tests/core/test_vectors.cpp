// SPDX-License-Identifier: Apache-2.0
// Decoding vectors written on x86-64 by vectors/generate.py from the NumPy model, checked on every
// architecture the suite is built for. "exact" cases must agree bit for bit (any two NaNs count as
// equal: the bits of a NaN that arithmetic makes differ between processors). "measured" cases go
// through OpenCV's smoothing, whose vector path depends on the processor: the test prints how far
// they are from the x86-64 results and bounds the difference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <peakwise/keypoint_heatmap.hpp>

#include "comparisons.hpp"

namespace peakwise {
namespace {

struct Record {
    char kind = 0;  // 'f' float32, 'i' int32, 's' bytes
    std::vector<int32_t> dims;
    std::vector<float> floats;
    std::vector<int32_t> ints;
    std::string text;
};

using Case = std::map<std::string, Record>;

// PEAKWISE_VECTORS_DIR in the environment names another set, such as the random batches that
// generate.py --random-batches writes.
std::string vector_path(const std::string& name) {
    const char* other = std::getenv("PEAKWISE_VECTORS_DIR");
    return std::string(other != nullptr ? other : PEAKWISE_VECTORS_DIR) + "/" + name;
}

class Reader {
public:
    explicit Reader(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        if (!file) throw std::runtime_error("cannot open " + path);
        bytes_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    template <typename T>
    T take() {
        T value;
        take_into(&value, sizeof value);
        return value;
    }

    void take_into(void* out, std::size_t count) {
        if (count > bytes_.size() - position_) throw std::runtime_error("vector file cut short");
        std::memcpy(out, bytes_.data() + position_, count);
        position_ += count;
    }

private:
    std::vector<char> bytes_;
    std::size_t position_ = 0;
};

// The file layout is little-endian, as both x86-64 and aarch64 Linux are.
Case load_case(const std::string& name) {
    Reader reader(vector_path(name + ".bin"));
    char magic[4];
    reader.take_into(magic, sizeof magic);
    if (std::memcmp(magic, "PWV1", 4) != 0) throw std::runtime_error(name + ": not a vector file");
    Case records;
    for (uint32_t count = reader.take<uint32_t>(); count > 0; --count) {
        Record record;
        record.kind = reader.take<char>();
        const auto ndim = reader.take<uint8_t>();
        std::string key(reader.take<uint16_t>(), '\0');
        reader.take_into(key.data(), key.size());
        std::size_t values = 1;
        for (uint8_t d = 0; d < ndim; ++d) {
            record.dims.push_back(reader.take<int32_t>());
            values *= static_cast<std::size_t>(record.dims.back());
        }
        switch (record.kind) {
            case 'f':
                record.floats.resize(values);
                reader.take_into(record.floats.data(), values * sizeof(float));
                break;
            case 'i':
                record.ints.resize(values);
                reader.take_into(record.ints.data(), values * sizeof(int32_t));
                break;
            case 's':
                record.text.resize(values);
                reader.take_into(record.text.data(), values);
                break;
            default:
                throw std::runtime_error(name + ": record " + key + " of unknown kind");
        }
        records.emplace(std::move(key), std::move(record));
    }
    return records;
}

// The key as a plain string: GCC 14 takes a reference returned next to a temporary std::string
// argument for a dangling one (-Wdangling-reference).
const Record& field(const Case& c, const char* key) {
    const auto found = c.find(key);
    if (found == c.end()) throw std::runtime_error(std::string("vector file lacks ") + key);
    return found->second;
}

Array4D array4d(const Record& r) { return {r.floats, r.dims.at(0), r.dims.at(1), r.dims.at(2), r.dims.at(3)}; }

Array3D array3d(const Record& r) { return {r.floats, r.dims.at(0), r.dims.at(1), r.dims.at(2)}; }

CenterScaleList pairs(const Record& r) {
    CenterScaleList list;
    for (std::size_t i = 0; i + 1 < r.floats.size(); i += 2) list.emplace_back(r.floats[i], r.floats[i + 1]);
    return list;
}

std::pair<Array3D, Array3D> run_driver(const Case& c) {
    return keypoints_from_heatmaps(array4d(field(c, "heatmaps")), pairs(field(c, "center")),
                                   pairs(field(c, "scale")), field(c, "unbiased").ints.at(0) != 0,
                                   field(c, "post_process").text, field(c, "kernel").ints.at(0),
                                   field(c, "valid_radius_factor").floats.at(0),
                                   field(c, "use_udp").ints.at(0) != 0, field(c, "target_type").text);
}

using test::expect_same_bits_or_both_nan;
using test::same_bits_or_both_nan;
using test::ulp_distance;

void expect_dims(const Array3D& a, const Record& expected, const std::string& what) {
    EXPECT_EQ((std::vector<int32_t>{a.N, a.K, a.C}), expected.dims) << what;
}

std::vector<std::string> cases_checked(const std::string& check) {
    std::ifstream index(vector_path("index.txt"));
    std::vector<std::string> names;
    std::string name;
    std::string kind;
    while (index >> name >> kind) {
        if (kind == check) names.push_back(name);
    }
    return names;
}

std::string case_name(const testing::TestParamInfo<std::string>& info) { return info.param; }

class ExactVectors : public testing::TestWithParam<std::string> {};

TEST_P(ExactVectors, AgreeBitForBit) {
    const Case c = load_case(GetParam());
    const std::string call = field(c, "call").text;
    if (call == "keypoints_from_heatmaps") {
        const auto [preds, maxvals] = run_driver(c);
        expect_dims(preds, field(c, "preds"), "preds");
        expect_dims(maxvals, field(c, "maxvals"), "maxvals");
        expect_same_bits_or_both_nan(preds.data, field(c, "preds").floats, "preds");
        expect_same_bits_or_both_nan(maxvals.data, field(c, "maxvals").floats, "maxvals");
    } else if (call == "taylor_inplace") {
        const Record& planes = field(c, "planes");
        const int32_t height = planes.dims.at(1);
        const int32_t width = planes.dims.at(2);
        const std::size_t size = static_cast<std::size_t>(height) * width;
        std::vector<float> points = field(c, "starts").floats;
        const std::size_t per_plane = points.size() / static_cast<std::size_t>(planes.dims.at(0));
        for (std::size_t i = 0; i < points.size(); i += 2) {
            const std::size_t p = i / per_plane;
            const std::vector<float> plane(planes.floats.begin() + p * size,
                                           planes.floats.begin() + (p + 1) * size);
            taylor_inplace(plane, height, width, points[i], points[i + 1]);
        }
        expect_same_bits_or_both_nan(points, field(c, "ends").floats, "points");
    } else if (call == "post_dark_udp") {
        const Array3D refined = post_dark_udp(array3d(field(c, "coords")), array4d(field(c, "heatmaps")),
                                              field(c, "kernel").ints.at(0));
        expect_dims(refined, field(c, "refined"), "refined");
        expect_same_bits_or_both_nan(refined.data, field(c, "refined").floats, "refined");
    } else {
        FAIL() << "unknown call " << call;
    }
}

INSTANTIATE_TEST_SUITE_P(X86Generated, ExactVectors, testing::ValuesIn(cases_checked("exact")), case_name);

struct Difference {
    double max_abs = 0;
    int64_t max_ulp = 0;
};

Difference measure(const std::vector<float>& actual, const std::vector<float>& expected) {
    Difference d;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (same_bits_or_both_nan(actual[i], expected[i])) continue;
        // A NaN on one side only is as far off as a value can be.
        if (std::isnan(actual[i]) || std::isnan(expected[i])) {
            d.max_abs = std::numeric_limits<double>::infinity();
            d.max_ulp = std::numeric_limits<int64_t>::max();
            continue;
        }
        d.max_abs = std::max(d.max_abs, std::fabs(static_cast<double>(actual[i]) - expected[i]));
        d.max_ulp = std::max(d.max_ulp, ulp_distance(actual[i], expected[i]));
    }
    return d;
}

class SmoothedVectors : public testing::TestWithParam<std::string> {};

// Bounds far above a last-bit difference of the smoothing, far below a peak found one pixel away
// (which moves a keypoint by about a pixel, several image pixels after the transform).
constexpr double kCoordinateTolerance = 1e-2;  // image pixels
constexpr double kScoreTolerance = 1e-5;

TEST_P(SmoothedVectors, StayCloseToX86) {
    const Case c = load_case(GetParam());
    const auto [preds, maxvals] = run_driver(c);
    const std::vector<float>& expected_preds = field(c, "preds").floats;
    const std::vector<float>& expected_maxvals = field(c, "maxvals").floats;
    ASSERT_EQ(preds.data.size(), expected_preds.size());
    ASSERT_EQ(maxvals.data.size(), expected_maxvals.size());
    const Difference coordinates = measure(preds.data, expected_preds);
    const Difference scores = measure(maxvals.data, expected_maxvals);
    std::printf("measured %s: preds max |diff| %.3g (%lld ULP), maxvals max |diff| %.3g (%lld ULP)\n",
                GetParam().c_str(), coordinates.max_abs, static_cast<long long>(coordinates.max_ulp),
                scores.max_abs, static_cast<long long>(scores.max_ulp));
    EXPECT_LE(coordinates.max_abs, kCoordinateTolerance);
    EXPECT_LE(scores.max_abs, kScoreTolerance);
}

INSTANTIATE_TEST_SUITE_P(X86Generated, SmoothedVectors, testing::ValuesIn(cases_checked("measured")),
                         case_name);

}  // namespace
}  // namespace peakwise
