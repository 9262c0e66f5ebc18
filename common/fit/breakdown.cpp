/*
 * Gathers where a live context's memory lies into rows: one per model device, one for host memory,
 * and one for each buffer type claimed by neither. It then renders the rows as an aligned text
 * table and as a JSON record. Each breakdown entry gets a slot from its buffer type, and its
 * model, context and compute bytes are summed into that slot's row. Device rows also carry the
 * backend's free and total memory, from which an unaccounted figure is derived. Both forms are
 * always built, and each is written only when its own log gate is open.
 */
#include "common/fit/breakdown.h"

#include "common/json-record.h"
#include "common/log.h"

#include <algorithm>

// Passed as the first %s of every table line, so each line is prefixed with this function name.
static const char * const BREAKDOWN_FUNC = "common_memory_breakdown_print";

// Each format takes nine strings: the function name, then the eight cells of a line. Device lines
// read as total = free + (self = model + context + compute) + unaccounted. Header lines and other
// lines keep the same spacing with plain gaps.
static const char * const FMT_HEADER = "%s: | %s | %s   %s    %s   %s   %s   %s    %s |\n";
static const char * const FMT_DEVICE = "%s: | %s | %s = %s + (%s = %s + %s + %s) + %s |\n";
static const char * const FMT_OTHER  = "%s: | %s | %s   %s    %s = %s + %s + %s    %s |\n";

std::vector<ggml_backend_dev_t> common_model_devices(const llama_model * model) {
    std::vector<ggml_backend_dev_t> devices;
    for (int32_t i = 0; i < llama_model_n_devices(model); i++) {
        devices.push_back(llama_model_get_device(model, i));
    }
    return devices;
}

// The CPU's extra buffer types (repacked weights) do not call themselves host,
// yet their device is the CPU and their bytes live in host RAM.
static bool holds_host_memory(ggml_backend_buffer_type_t buft) {
    // Checked before the device lookup so that host buffers naming a model device still count as
    // host.
    if (ggml_backend_buft_is_host(buft)) {
        return true;
    }
    ggml_backend_dev_t dev = ggml_backend_buft_get_device(buft);
    return dev != nullptr && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

int64_t common_memory_breakdown_slot(ggml_backend_buffer_type_t buft, const std::vector<ggml_backend_dev_t> & devices) {
    // host memory wins even when the buffer type names a model device (e.g. pinned host buffers)
    if (holds_host_memory(buft)) {
        // One past the last device index, so a vector of devices.size() + 1 sums can index the
        // host directly.
        return (int64_t) devices.size();
    }
    ggml_backend_dev_t dev = ggml_backend_buft_get_device(buft);
    if (dev == nullptr) {
        return -1;
    }
    auto it = std::find(devices.begin(), devices.end(), dev);
    // std::find stops at the first match, so a device listed twice is credited at its first index.
    return it == devices.end() ? -1 : (int64_t) (it - devices.begin());
}

std::string common_memory_breakdown_strip_vendor(std::string description) {
    static const char * const prefixes[] = { "NVIDIA ", "GeForce ", "Tesla ", "AMD ", "Radeon ", "Instinct " };
    // Each prefix is tried once, in this order. "NVIDIA GeForce RTX 4090" therefore becomes "RTX
    // 4090", while "GeForce NVIDIA X" loses only "GeForce ".
    for (const char * prefix : prefixes) {
        const std::string p = prefix;
        if (description.compare(0, p.size(), p) == 0) {
            description.erase(0, p.size());
        }
    }
    return description;
}

static void add_counts(common_memory_breakdown_row & row, const llama_memory_breakdown_data & mb) {
    row.model   += mb.model;
    row.context += mb.context;
    row.compute += mb.compute;
}

static common_memory_breakdown_row device_row(ggml_backend_dev_t dev) {
    common_memory_breakdown_row row;
    row.kind        = 0;
    row.name        = ggml_backend_dev_name(dev);
    row.description = common_memory_breakdown_strip_vendor(ggml_backend_dev_description(dev));
    size_t free = 0, total = 0;
    ggml_backend_dev_memory(dev, &free, &total);
    row.free  = free;
    row.total = total;
    return row;
}

std::vector<common_memory_breakdown_row> common_memory_breakdown_rows_from(
        const std::vector<ggml_backend_dev_t> & devices, const llama_memory_breakdown & breakdown) {
    const size_t n = devices.size();

    // one pass gathers the sums of device and host memory
    std::vector<common_memory_breakdown_row> sums(n + 1);
    // Remembers each entry's outcome so the second pass can pick out the strays without computing
    // slots again. Both passes iterate the same breakdown, so index i lines up with the entry.
    std::vector<bool> accounted;
    accounted.reserve(breakdown.size());
    for (const auto & entry : breakdown) {
        const int64_t slot = common_memory_breakdown_slot(entry.first, devices);
        if (slot >= 0) {
            add_counts(sums[slot], entry.second);
        }
        accounted.push_back(slot >= 0);
    }

    std::vector<common_memory_breakdown_row> rows;
    // Upper bound: every device, the host, and every entry as a stray.
    rows.reserve(n + breakdown.size() + 1);
    for (size_t k = 0; k < n; k++) {
        common_memory_breakdown_row row = device_row(devices[k]);
        row.model   = sums[k].model;
        row.context = sums[k].context;
        row.compute = sums[k].compute;
        rows.push_back(std::move(row));
    }

    // sums[n] was built with the default kind 0, so kind and name are set after the copy.
    common_memory_breakdown_row host = sums[n];
    host.kind = 1;
    host.name = "Host";
    rows.push_back(std::move(host));

    // a second pass emits what no device and not the host claimed, unmerged
    size_t i = 0;
    for (const auto & entry : breakdown) {
        // i advances for every entry, claimed or not, to stay aligned with accounted.
        if (!accounted[i++]) {
            common_memory_breakdown_row row;
            row.kind = 2;
            row.name = ggml_backend_buft_name(entry.first);
            add_counts(row, entry.second);
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

std::vector<common_memory_breakdown_row> common_memory_breakdown_rows(const llama_context * ctx) {
    const llama_model * model = llama_get_model(ctx);
    return common_memory_breakdown_rows_from(common_model_devices(model), llama_get_memory_breakdown(ctx));
}

static uint64_t mib(uint64_t bytes) {
    // Floors to whole MiB, so 1,572,864 bytes (1.5 MiB) gives 1.
    return bytes >> 20;
}

static uint64_t self_bytes(const common_memory_breakdown_row & row) {
    return row.model + row.context + row.compute;
}

// total - free - self, read as signed: negative when a device reports more free than it can have
static int64_t unaccounted_mib(const common_memory_breakdown_row & row) {
    // The unsigned subtraction wraps when free plus self exceeds total, and the signed cast turns
    // it back into a negative number. Division rather than a shift then truncates toward zero.
    // Example: total 8 GiB, free 6 GiB and self 3 GiB give -1073741824 bytes, which is -1024 MiB.
    return (int64_t) (row.total - row.free - self_bytes(row)) / 1048576;
}

static common_memory_breakdown_line table_line(const common_memory_breakdown_row & row) {
    const std::string self    = std::to_string(mib(self_bytes(row)));
    const std::string model   = std::to_string(mib(row.model));
    const std::string context = std::to_string(mib(row.context));
    const std::string compute = std::to_string(mib(row.compute));
    if (row.kind == 0) {
        return { FMT_DEVICE, "  - " + row.name + " (" + row.description + ")",
                 std::to_string(mib(row.total)), std::to_string(mib(row.free)),
                 self, model, context, compute, std::to_string(unaccounted_mib(row)) };
    }
    // Host and buffer-type rows leave total, free and unaccounted empty, since only device rows
    // have them.
    return { FMT_OTHER, "  - " + row.name, "", "", self, model, context, compute, "" };
}

// Pads every cell to its column's widest cell: names to the left, numbers to the right.
static void align_columns(std::vector<common_memory_breakdown_line> & table) {
    // Column 0 holds the format and is skipped. The header is part of the table, so each width
    // also covers the header label.
    for (size_t c = 1; c < 9; c++) {
        size_t width = 0;
        for (const auto & line : table) {
            width = std::max(width, line[c].size());
        }
        for (auto & line : table) {
            std::string & cell = line[c];
            const std::string pad(width - cell.size(), ' ');
            // Column 1 holds names and is padded on the right. The number columns are padded on
            // the left, which right-aligns them.
            cell = c == 1 ? cell + pad : pad + cell;
        }
    }
}

std::vector<common_memory_breakdown_line> common_memory_breakdown_table(
        const std::vector<common_memory_breakdown_row> & rows) {
    std::vector<common_memory_breakdown_line> table;
    table.reserve(rows.size() + 1);
    table.push_back({ FMT_HEADER, "memory breakdown [MiB]", "total", "free", "self", "model",
                      "context", "compute", "unaccounted" });
    for (const auto & row : rows) {
        table.push_back(table_line(row));
    }
    align_columns(table);
    return table;
}

static void push_json_row(common_json & array, const common_memory_breakdown_row & row) {
    if (row.kind == 0) {
        // Values are in whole MiB, as in the table. Only unaccounted is signed and can be
        // negative.
        array.push_back({
            { "kind",        "device" },
            { "name",        row.name },
            { "description", row.description },
            { "total",       mib(row.total) },
            { "free",        mib(row.free) },
            { "self",        mib(self_bytes(row)) },
            { "model",       mib(row.model) },
            { "context",     mib(row.context) },
            { "compute",     mib(row.compute) },
            { "unaccounted", unaccounted_mib(row) },
        });
        return;
    }
    array.push_back({
        { "kind",    row.kind == 1 ? "host" : "buffer_type" },
        { "name",    row.name },
        { "self",    mib(self_bytes(row)) },
        { "model",   mib(row.model) },
        { "context", mib(row.context) },
        { "compute", mib(row.compute) },
    });
}

void common_memory_breakdown_print(const llama_context * ctx) {
    common_memory_breakdown_log(common_memory_breakdown_rows(ctx));
}

void common_memory_breakdown_log(const std::vector<common_memory_breakdown_row> & rows) {
    // both forms are built regardless; the gates apply only to writing them
    const std::vector<common_memory_breakdown_line> table = common_memory_breakdown_table(rows);
    common_json json_rows = common_json::array();
    for (const auto & row : rows) {
        push_json_row(json_rows, row);
    }

    for (const auto & line : table) {
        // The table is written only at verbosity 4 or above, the same threshold as the fitting's
        // info messages.
        if (common_log_get_verbosity_thold() >= 4) {
            common_log_add(common_log_main(), GGML_LOG_LEVEL_INFO, line[0].c_str(), BREAKDOWN_FUNC,
                           line[1].c_str(), line[2].c_str(), line[3].c_str(), line[4].c_str(),
                           line[5].c_str(), line[6].c_str(), line[7].c_str(), line[8].c_str());
        }
    }

    // The JSON record is gated only by JSON-lines mode, independent of verbosity.
    if (common_log_get_jsonl()) {
        common_log_add_json(common_log_main(), "fit_memory_breakdown",
                            common_json({ { "unit", "MiB" }, { "rows", json_rows } }));
    }
}
