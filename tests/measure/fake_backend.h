// Hand-made devices and buffer types with fixed names, memory and kinds, so the
// attribution rules can be checked without a backend that has such devices.
#pragma once

#include "ggml-backend-impl.h"

#include <cstddef>
#include <string>

// Fills the device interface with captureless lambdas, which convert to plain function pointers
// and so find their object through the context pointer set to this.
struct fake_device {
    std::string                name;
    std::string                description;
    size_t                     free;
    size_t                     total;
    enum ggml_backend_dev_type type;
    ggml_backend_device        dev{};

    fake_device(std::string name, std::string description, size_t free, size_t total,
                enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU)
        : name(std::move(name)), description(std::move(description)), free(free), total(total), type(type) {
        dev.iface.get_name        = [](ggml_backend_dev_t d) { return self(d)->name.c_str(); };
        dev.iface.get_description = [](ggml_backend_dev_t d) { return self(d)->description.c_str(); };
        dev.iface.get_memory      = [](ggml_backend_dev_t d, size_t * f, size_t * t) {
            *f = self(d)->free;
            *t = self(d)->total;
        };
        dev.iface.get_type = [](ggml_backend_dev_t d) { return self(d)->type; };
        dev.context        = this;
    }
    // A copy's embedded device would still point at the original through context, so copying is
    // ruled out; the object must also stay put while handles are in use.
    fake_device(const fake_device &) = delete;

    // The handle is the address of the embedded struct, valid only as long as this object lives.
    ggml_backend_dev_t handle() { return &dev; }

    static fake_device * self(ggml_backend_dev_t d) { return static_cast<fake_device *>(d->context); }
};

struct fake_buft {
    std::string              name;
    bool                     host;
    ggml_backend_buffer_type buft{};

    // Same scheme for a buffer type; device may be null, which gives a buffer type that belongs to
    // no device.
    fake_buft(std::string name, bool host, ggml_backend_dev_t device) : name(std::move(name)), host(host) {
        buft.iface.get_name = [](ggml_backend_buffer_type_t b) { return self(b)->name.c_str(); };
        buft.iface.is_host  = [](ggml_backend_buffer_type_t b) { return self(b)->host; };
        buft.device         = device;
        buft.context        = this;
    }
    fake_buft(const fake_buft &) = delete;

    ggml_backend_buffer_type_t handle() { return &buft; }

    static fake_buft * self(ggml_backend_buffer_type_t b) { return static_cast<fake_buft *>(b->context); }
};
