// A simulated GPU backend for tests, loaded by ggml through GGML_BACKEND_PATH.
//
// Each device owns a memory budget set by SIMGPU_MIB; its buffers are ordinary
// heap memory but are reported as device (non-host) memory, and its backend
// hands every graph to a private CPU backend. Tests thus get GPU devices whose
// free memory they control, while results stay those of the CPU.

#include "ggml-backend-impl.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml-impl.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Every allocation is padded up to this multiple, and the buffer type reports it as its alignment.
constexpr size_t k_alignment = 128;
constexpr const char * k_reg_name = "SimGPU";

// One parsed SIMGPU_MIB entry; parse_entry sets free to total when no free part is given.
struct device_config {
    size_t total = 0;
    size_t free = 0;
    enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU;
};

// A device embeds its ggml buffer type and device records, whose context points back here; the
// registry keeps it behind a unique_ptr, so those embedded addresses stay fixed.
struct sim_device {
    std::string name;
    std::string description;
    enum ggml_backend_dev_type type;
    size_t total;
    size_t free;  // guarded by mutex
    std::mutex mutex;
    ggml_backend_buffer_type buft;
    ggml_backend_device dev;
};

// Valid only for handles made by make_device, whose context is a sim_device.
sim_device * device_of(ggml_backend_dev_t dev) { return static_cast<sim_device *>(dev->context); }
sim_device * device_of(ggml_backend_buffer_type_t buft) { return static_cast<sim_device *>(buft->context); }

// ---- configuration -------------------------------------------------------

// A size is a whole number with an optional unit: B, K, M (the default) or G.
bool parse_size(const std::string & text, size_t & out) {
    // An empty entry, such as the middle one in "1024,,512", is rejected.
    if (text.empty()) {
        return false;
    }
    char * end = nullptr;
    // strtoull reads the leading digits and leaves end at the first character after them.
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // No digits at all, as in "M", is an error.
    if (end == text.c_str()) {
        return false;
    }
    // The unit is everything after the digits, so "12X" or "12 M" fails.
    const std::string unit(end);
    size_t scale = 0;
    if (unit.empty() || unit == "M") {
        scale = size_t(1) << 20;
    } else if (unit == "B") {
        scale = 1;
    } else if (unit == "K") {
        scale = size_t(1) << 10;
    } else if (unit == "G") {
        scale = size_t(1) << 30;
    } else {
        return false;
    }
    // For example "3000K" gives 3000 * 1024 = 3072000 bytes, and "1024" with no unit gives 1024
    // MiB.
    out = size_t(value) * scale;
    return true;
}

bool parse_type(const std::string & text, enum ggml_backend_dev_type & out) {
    if (text == "gpu") {
        out = GGML_BACKEND_DEVICE_TYPE_GPU;
    } else if (text == "igpu") {
        out = GGML_BACKEND_DEVICE_TYPE_IGPU;
    } else if (text == "accel") {
        out = GGML_BACKEND_DEVICE_TYPE_ACCEL;
    } else {
        return false;
    }
    return true;
}

// One entry: total[:free][@type]; free defaults to total.
bool parse_entry(std::string entry, device_config & out) {
    // The type is split off first: "3000K:2000K@igpu" yields IGPU and leaves "3000K:2000K".
    const size_t at = entry.find('@');
    if (at != std::string::npos) {
        if (!parse_type(entry.substr(at + 1), out.type)) {
            return false;
        }
        entry.resize(at);
    }
    const size_t colon = entry.find(':');
    // With no colon, substr(0, npos) takes the whole entry as the total.
    if (!parse_size(entry.substr(0, colon), out.total)) {
        return false;
    }
    if (colon == std::string::npos) {
        out.free = out.total;
        return true;
    }
    return parse_size(entry.substr(colon + 1), out.free);
}

// Null or empty text gives no devices and success; one bad entry, as in "512,12X", fails the whole
// configuration.
bool parse_config(const char * text, std::vector<device_config> & out) {
    std::string rest = text ? text : "";
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        device_config config;
        if (!parse_entry(rest.substr(0, comma), config)) {
            return false;
        }
        out.push_back(config);
        // The last entry has no comma after it, which ends the loop.
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    return true;
}

// ---- buffers ---------------------------------------------------------------

struct sim_buffer {
    // size is the requested byte count, which is what reserve took and buffer_free gives back;
    // padding is not charged.
    void * data;
    size_t size;
    sim_device * device;
};

// Takes size bytes from the device's budget; false when they are not free.
bool reserve(sim_device * device, size_t size) {
    // The lock keeps allocations, frees and dev_get_memory from different threads consistent.
    std::lock_guard<std::mutex> lock(device->mutex);
    // A request equal to what is free succeeds and leaves zero.
    if (size > device->free) {
        return false;
    }
    device->free -= size;
    return true;
}

void release(sim_device * device, size_t size) {
    std::lock_guard<std::mutex> lock(device->mutex);
    device->free += size;
}

sim_buffer * buffer_of(ggml_backend_buffer_t buffer) { return static_cast<sim_buffer *>(buffer->context); }

// Returns the bytes to the budget, then frees the memory and the context made in
// buft_alloc_buffer.
void buffer_free(ggml_backend_buffer_t buffer) {
    sim_buffer * ctx = buffer_of(buffer);
    release(ctx->device, ctx->size);
    std::free(ctx->data);
    delete ctx;
}

void * buffer_get_base(ggml_backend_buffer_t buffer) { return buffer_of(buffer)->data; }

// Tensor data points into heap memory, so plain memory operations serve as device transfers;
// offset is relative to the tensor's start.
void buffer_memset_tensor(ggml_backend_buffer_t, ggml_tensor * tensor, uint8_t value, size_t offset, size_t size) {
    std::memset(static_cast<char *>(tensor->data) + offset, value, size);
}

void buffer_set_tensor(ggml_backend_buffer_t, ggml_tensor * tensor, const void * data, size_t offset, size_t size) {
    std::memcpy(static_cast<char *>(tensor->data) + offset, data, size);
}

void buffer_get_tensor(ggml_backend_buffer_t, const ggml_tensor * tensor, void * data, size_t offset, size_t size) {
    std::memcpy(data, static_cast<const char *>(tensor->data) + offset, size);
}

// Clears the requested size, not the padding.
void buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    std::memset(buffer_of(buffer)->data, value, buffer_of(buffer)->size);
}

const ggml_backend_buffer_i k_buffer_iface = {
    .free_buffer = buffer_free,
    .get_base = buffer_get_base,
    .init_tensor = nullptr,
    .memset_tensor = buffer_memset_tensor,
    .set_tensor = buffer_set_tensor,
    .get_tensor = buffer_get_tensor,
    .set_tensor_2d = nullptr,
    .get_tensor_2d = nullptr,
    .cpy_tensor = nullptr,
    .clear = buffer_clear,
    .reset = nullptr,
};

// ---- buffer type -----------------------------------------------------------

const char * buft_get_name(ggml_backend_buffer_type_t buft) { return device_of(buft)->name.c_str(); }

// Reserving comes first, so a refused request changes nothing: with 156 MiB free, a request one
// byte larger fails, is logged and returns null.
ggml_backend_buffer_t buft_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    sim_device * device = device_of(buft);
    if (!reserve(device, size)) {
        GGML_LOG_ERROR("%s: out of memory allocating %zu bytes\n", device->name.c_str(), size);
        return nullptr;
    }
    // Rounds up to a multiple of 128, as aligned_alloc requires: 100 bytes become 128, 128 stays
    // 128.
    const size_t padded = (size + k_alignment - 1) / k_alignment * k_alignment;
    void * data = std::aligned_alloc(k_alignment, padded);
    if (!data) {
        // If the heap fails, the reservation is undone so the budget stays correct.
        release(device, size);
        return nullptr;
    }
    auto * ctx = new sim_buffer{data, size, device};
    return ggml_backend_buffer_init(buft, k_buffer_iface, ctx, size);
}

size_t buft_get_alignment(ggml_backend_buffer_type_t) { return k_alignment; }

// Reporting non-host memory makes ggml treat these buffers as device memory.
bool buft_is_host(ggml_backend_buffer_type_t) { return false; }

const ggml_backend_buffer_type_i k_buft_iface = {
    .get_name = buft_get_name,
    .alloc_buffer = buft_alloc_buffer,
    .get_alignment = buft_get_alignment,
    .get_max_size = nullptr,
    .get_alloc_size = nullptr,
    .is_host = buft_is_host,
};

// ---- backend ---------------------------------------------------------------

struct sim_backend {
    // Each backend owns a private CPU backend, created in dev_init_backend and freed in
    // backend_free.
    sim_device * device;
    ggml_backend_t cpu;
};

sim_backend * backend_of(ggml_backend_t backend) { return static_cast<sim_backend *>(backend->context); }

// One static guid for every backend this plugin creates; all of them point at the same bytes.
ggml_guid_t backend_guid() {
    static ggml_guid guid = {0x53, 0x69, 0x6d, 0x47, 0x50, 0x55, 0x2d, 0x74,
                             0x65, 0x73, 0x74, 0x2d, 0x6f, 0x6e, 0x6c, 0x79};
    return &guid;
}

const char * backend_get_name(ggml_backend_t backend) { return backend_of(backend)->device->name.c_str(); }

// Frees in reverse order of creation: the CPU backend, the pairing, then the ggml_backend
// allocated with new.
void backend_free(ggml_backend_t backend) {
    ggml_backend_free(backend_of(backend)->cpu);
    delete backend_of(backend);
    delete backend;
}

// The tensors are in ordinary memory, so the CPU backend can compute the graph in place.
ggml_status backend_graph_compute(ggml_backend_t backend, ggml_cgraph * graph) {
    return ggml_backend_graph_compute(backend_of(backend)->cpu, graph);
}

const ggml_backend_i k_backend_iface = {
    .get_name = backend_get_name,
    .free = backend_free,
    .set_tensor_async = nullptr,
    .get_tensor_async = nullptr,
    .set_tensor_2d_async = nullptr,
    .get_tensor_2d_async = nullptr,
    .cpy_tensor_async = nullptr,
    .synchronize = nullptr,
    .graph_plan_create = nullptr,
    .graph_plan_free = nullptr,
    .graph_plan_update = nullptr,
    .graph_plan_compute = nullptr,
    .graph_compute = backend_graph_compute,
    .event_record = nullptr,
    .event_wait = nullptr,
    .graph_optimize = nullptr,
};

// Thread count and abort callback go to the CPU backend that does the work,
// so a context's settings apply to the layers placed here too.
void backend_set_n_threads(ggml_backend_t backend, int n_threads) {
    ggml_backend_cpu_set_n_threads(backend_of(backend)->cpu, n_threads);
}

void backend_set_abort_callback(ggml_backend_t backend, ggml_abort_callback callback, void * data) {
    ggml_backend_cpu_set_abort_callback(backend_of(backend)->cpu, callback, data);
}

// ---- device ----------------------------------------------------------------

const char * dev_get_name(ggml_backend_dev_t dev) { return device_of(dev)->name.c_str(); }

const char * dev_get_description(ggml_backend_dev_t dev) { return device_of(dev)->description.c_str(); }

// Read under the lock, so free reflects completed allocations and frees.
void dev_get_memory(ggml_backend_dev_t dev, size_t * free, size_t * total) {
    sim_device * device = device_of(dev);
    std::lock_guard<std::mutex> lock(device->mutex);
    *free = device->free;
    *total = device->total;
}

enum ggml_backend_dev_type dev_get_type(ggml_backend_dev_t dev) { return device_of(dev)->type; }

// Async work, host buffers and events are all reported unsupported.
void dev_get_props(ggml_backend_dev_t dev, ggml_backend_dev_props * props) {
    props->name = dev_get_name(dev);
    props->description = dev_get_description(dev);
    dev_get_memory(dev, &props->memory_free, &props->memory_total);
    props->type = dev_get_type(dev);
    props->device_id = nullptr;
    props->caps = {
        .async = false,
        .host_buffer = false,
        .buffer_from_host_ptr = false,
        .events = false,
        // as discrete GPUs do: the CPU keeps its weights in the file mapping
        .mmap_support = props->type != GGML_BACKEND_DEVICE_TYPE_IGPU,
    };
}

// Each call starts a fresh CPU backend; the parameters string is ignored, and a CPU backend that
// fails to start gives null.
ggml_backend_t dev_init_backend(ggml_backend_dev_t dev, const char *) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    if (!cpu) {
        return nullptr;
    }
    return new ggml_backend{
        .guid = backend_guid(),
        .iface = k_backend_iface,
        .device = dev,
        .context = new sim_backend{device_of(dev), cpu},
    };
}

// The embedded buffer type's address is stable because the sim_device lives on the heap.
ggml_backend_buffer_type_t dev_get_buffer_type(ggml_backend_dev_t dev) { return &device_of(dev)->buft; }

// The scheduler asks supports_op for every node: look the CPU device up once.
ggml_backend_dev_t cpu_device() {
    // A function-local static: looked up on the first call and kept for the process, a null result
    // included.
    static ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    return cpu;
}

// Whatever the CPU can compute, except ops that read a CPU-only repacked
// weight (non-host memory of the CPU device), which the CPU must run itself.
bool dev_supports_op(ggml_backend_dev_t, const ggml_tensor * op) {
    ggml_backend_dev_t cpu = cpu_device();
    if (!cpu) {
        return false;
    }
    // Null source slots and sources without a buffer are skipped.
    for (const ggml_tensor * src : op->src) {
        if (src && src->buffer && !ggml_backend_buffer_is_host(src->buffer) &&
            ggml_backend_buft_get_device(ggml_backend_buffer_get_type(src->buffer)) == cpu) {
            return false;
        }
    }
    return ggml_backend_dev_supports_op(cpu, op);
}

// Like a real GPU, the backend works only on its own device's memory.
bool dev_supports_buft(ggml_backend_dev_t dev, ggml_backend_buffer_type_t buft) {
    // The only buffer type accepted is the device's own, so weights anywhere else are not used in
    // place by this backend.
    return buft == &device_of(dev)->buft;
}

const ggml_backend_device_i k_device_iface = {
    .get_name = dev_get_name,
    .get_description = dev_get_description,
    .get_memory = dev_get_memory,
    .get_type = dev_get_type,
    .get_props = dev_get_props,
    .init_backend = dev_init_backend,
    .get_buffer_type = dev_get_buffer_type,
    .get_host_buffer_type = nullptr,
    .buffer_from_host_ptr = nullptr,
    .supports_op = dev_supports_op,
    .supports_buft = dev_supports_buft,
    .offload_op = nullptr,
    .event_new = nullptr,
    .event_free = nullptr,
    .event_synchronize = nullptr,
};

// ---- registry --------------------------------------------------------------

struct sim_registry {
    // Holds devices by pointer so growing the vector never moves the device records that ggml
    // handles point into.
    std::vector<std::unique_ptr<sim_device>> devices;
    ggml_backend_reg reg;
};

sim_registry * registry_of(ggml_backend_reg_t reg) { return static_cast<sim_registry *>(reg->context); }

const char * reg_get_name(ggml_backend_reg_t) { return k_reg_name; }

size_t reg_get_device_count(ggml_backend_reg_t reg) { return registry_of(reg)->devices.size(); }

// at() throws on an index beyond the device count.
ggml_backend_dev_t reg_get_device(ggml_backend_reg_t reg, size_t index) {
    return &registry_of(reg)->devices.at(index)->dev;
}

// Only these two names resolve; any other gives null.
void * reg_get_proc_address(ggml_backend_reg_t, const char * name) {
    if (std::strcmp(name, "ggml_backend_set_n_threads") == 0) {
        return reinterpret_cast<void *>(backend_set_n_threads);
    }
    if (std::strcmp(name, "ggml_backend_set_abort_callback") == 0) {
        return reinterpret_cast<void *>(backend_set_abort_callback);
    }
    return nullptr;
}

const ggml_backend_reg_i k_reg_iface = {
    .get_name = reg_get_name,
    .get_device_count = reg_get_device_count,
    .get_device = reg_get_device,
    .get_proc_address = reg_get_proc_address,
};

// The buffer type and device records are filled after make_unique, so their back pointers use the
// device's final address; SimGPU3 from "3000K:2000K@igpu" is described as 2 MiB.
std::unique_ptr<sim_device> make_device(size_t index, const device_config & config, ggml_backend_reg_t reg) {
    auto device = std::make_unique<sim_device>();
    device->name = "SimGPU" + std::to_string(index);
    device->description = "Simulated GPU " + std::to_string(index) + " (" +
                          std::to_string(config.total >> 20) + " MiB)";
    device->type = config.type;
    device->total = config.total;
    device->free = config.free;
    device->buft = {
        .iface = k_buft_iface,
        .device = &device->dev,
        .context = device.get(),
    };
    device->dev = {
        .iface = k_device_iface,
        .reg = reg,
        .context = device.get(),
    };
    return device;
}

// Built once per process from SIMGPU_MIB; null when the variable is malformed.
sim_registry * make_registry() {
    std::vector<device_config> configs;
    // An unset variable reaches parse_config as null and yields a registry with no devices.
    const char * text = std::getenv("SIMGPU_MIB");
    if (!parse_config(text, configs)) {
        GGML_LOG_ERROR("simgpu: malformed SIMGPU_MIB \"%s\"\n", text);
        return nullptr;
    }
    auto * registry = new sim_registry;
    registry->reg = {
        .api_version = GGML_BACKEND_API_VERSION,
        .iface = k_reg_iface,
        .context = registry,
    };
    // Devices are numbered by their position in SIMGPU_MIB.
    for (size_t i = 0; i < configs.size(); ++i) {
        registry->devices.push_back(make_device(i, configs[i], &registry->reg));
    }
    return registry;
}

}  // namespace

// The entry point ggml calls when it loads the plugin; the static is built on the first call, and
// a malformed configuration yields null, so no devices register.
extern "C" __attribute__((visibility("default"))) ggml_backend_reg_t ggml_backend_init(void) {
    // Lives for the whole process, as ggml keeps the handles it hands out.
    static sim_registry * registry = make_registry();
    return registry ? &registry->reg : nullptr;
}
