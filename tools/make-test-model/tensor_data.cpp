/*
 * Generates each tensor's values row by row from a seeded generator and writes them in the
 * tensor's storage type, one chunk of rows at a time. Every row is seeded from the run seed, the
 * tensor name and the row's absolute index, so the bytes do not depend on chunk size or thread
 * count. write_tensor_data owns the scratch buffers, splits each chunk among workers that fill
 * disjoint slices through make_rows, writes the chunk, then pads the tensor to the given
 * alignment.
 */
#include "tensor_data.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace {

uint64_t splitmix64(uint64_t & state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

uint64_t hash_name(const std::string & name) {
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char c : name) {
        h = (h ^ c) * 0x100000001b3ull;
    }
    return h;
}

void fill_row(float * row, int64_t n, uint64_t row_seed, float amplitude) {
    if (amplitude == 0.0f) {
        std::fill(row, row + n, 1.0f);
        return;
    }
    uint64_t state = row_seed;
    // A 24-bit integer r becomes r * scale - amplitude, which lies in [-amplitude, amplitude).
    // With amplitude 0.25, r = 0 gives -0.25 and r = 2^23 gives 0. One 64-bit draw feeds two
    // values, the low 24 bits and bits 32..55.
    const float scale = 2.0f * amplitude / float(1u << 24);
    for (int64_t i = 0; i < n; i += 2) {
        const uint64_t r = splitmix64(state);
        row[i] = float(r & 0xffffff) * scale - amplitude;
        if (i + 1 < n) {
            row[i + 1] = float((r >> 32) & 0xffffff) * scale - amplitude;
        }
    }
}

// Fills rows [first, first + n_rows) and converts them into dst.
void make_rows(const planned_tensor & t, uint64_t tensor_seed, int64_t first, int64_t n_rows, float * scratch,
               uint8_t * dst) {
    const int64_t n_per_row = t.ne[0];
    for (int64_t r = 0; r < n_rows; ++r) {
        // Seeding from first + r, the row's index within the whole tensor, makes the values
        // independent of how rows are grouped.
        fill_row(scratch + r * n_per_row, n_per_row, tensor_seed ^ (uint64_t(first + r) * 0x2545f4914f6cdd1dull),
                 t.amplitude);
    }
    switch (t.type) {
        case GGML_TYPE_F32:
            std::copy(scratch, scratch + n_rows * n_per_row, reinterpret_cast<float *>(dst));
            break;
        case GGML_TYPE_F16:
            ggml_fp32_to_fp16_row(scratch, reinterpret_cast<ggml_fp16_t *>(dst), n_rows * n_per_row);
            break;
        default:
            // Other types go through ggml's quantizer, n_rows rows of n_per_row values each.
            // Through write_test_model this branch sees Q8_0, since Q4_0 models are written as f32
            // and quantized afterwards.
            ggml_quantize_chunk(t.type, scratch, dst, 0, n_rows, n_per_row, nullptr);
            break;
    }
}

}  // namespace

bool write_tensor_data(std::FILE * file, const planned_tensor & t, uint64_t seed, size_t alignment,
                       std::string & error) {
    const int64_t n_per_row = t.ne[0];
    const int64_t n_rows = t.ne[1] * t.ne[2] * t.ne[3];
    const size_t row_bytes = ggml_row_size(t.type, n_per_row);
    uint64_t tensor_seed = seed ^ hash_name(t.name);
    // The call only advances tensor_seed; its return value is discarded.
    splitmix64(tensor_seed);

    // About 4 Mi values per chunk, split between a few threads.
    const int64_t chunk_rows = std::max<int64_t>(1, (int64_t(1) << 22) / n_per_row);
    // hardware_concurrency may return 0, so the thread count is at least one and at most four.
    const int n_threads = int(std::min<unsigned>(4, std::max(1u, std::thread::hardware_concurrency())));
    std::vector<float> scratch(size_t(std::min(chunk_rows, n_rows) * n_per_row));
    std::vector<uint8_t> bytes(size_t(std::min(chunk_rows, n_rows)) * row_bytes);

    for (int64_t first = 0; first < n_rows; first += chunk_rows) {
        const int64_t n = std::min(chunk_rows, n_rows - first);
        // Ceiling division: 100 rows on 4 threads gives 25 each, and the last worker may get
        // fewer.
        const int64_t per_thread = (n + n_threads - 1) / n_threads;
        // Chunks under 65536 values are made on the calling thread.
        if (n * n_per_row < (int64_t(1) << 16) || n_threads == 1) {
            make_rows(t, tensor_seed, first, n, scratch.data(), bytes.data());
        } else {
            std::vector<std::thread> workers;
            for (int64_t begin = 0; begin < n; begin += per_thread) {
                const int64_t count = std::min(per_thread, n - begin);
                workers.emplace_back(make_rows, std::cref(t), tensor_seed, first + begin, count,
                                     scratch.data() + begin * n_per_row, bytes.data() + begin * row_bytes);
            }
            for (auto & w : workers) {
                w.join();
            }
        }
        if (std::fwrite(bytes.data(), 1, size_t(n) * row_bytes, file) != size_t(n) * row_bytes) {
            error = "write failed for tensor " + t.name;
            return false;
        }
    }

    const size_t total = size_t(n_rows) * row_bytes;
    // For example, 100 data bytes with 32-byte alignment need 28 bytes of zeros. 96 bytes need
    // none, because the outer % turns 32 into 0.
    const size_t pad = (alignment - total % alignment) % alignment;
    static const char zeros[256] = {};
    for (size_t left = pad; left > 0;) {
        const size_t n = std::min(left, sizeof(zeros));
        if (std::fwrite(zeros, 1, n, file) != n) {
            error = "write failed for padding of " + t.name;
            return false;
        }
        left -= n;
    }
    return true;
}
