// Builder for structured log records: members listed as key/value items become
// one insertion-ordered JSON object.
#pragma once

#include "common/log.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

using common_json_type = nlohmann::ordered_json;

struct common_json;

// A JSON library error raised while building a record.
struct common_json_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct common_json_value {
    enum : int { TAG_NULL = 0, TAG_BOOL, TAG_INT, TAG_UINT, TAG_DOUBLE, TAG_STRING, TAG_RECORD };

    int tag = TAG_NULL;
    union {
        bool     b;
        int64_t  i;
        uint64_t u;
        double   d;
    } scalar{};
    std::string                  text;
    std::shared_ptr<common_json> record;

    common_json_value(const char * s);  // null pointer gives null
    common_json_value(const std::string & s);
    common_json_value(const common_json & rec);  // takes its own copy
    common_json_value(common_json && rec);       // takes over a temporary

    template <typename T, typename std::enable_if<std::is_arithmetic<T>::value, int>::type = 0>
    common_json_value(T v) {
        if constexpr (std::is_same<T, bool>::value) {
            tag      = TAG_BOOL;
            scalar.b = v;
        } else if constexpr (std::is_floating_point<T>::value) {
            tag      = TAG_DOUBLE;
            scalar.d = static_cast<double>(v);
        } else if constexpr (std::is_signed<T>::value) {
            tag      = TAG_INT;
            scalar.i = static_cast<int64_t>(v);
        } else {
            tag      = TAG_UINT;
            scalar.u = static_cast<uint64_t>(v);
        }
    }
};

struct common_json_item {
    std::string       key;
    common_json_value value;
};

struct common_json {
    common_json_type value = common_json_type::object();

    common_json(std::initializer_list<common_json_item> items = {});

    static common_json array();

    void        set(const common_json_item & item);
    void        push_back(std::initializer_list<common_json_item> items);
    std::string dump_safe(int indent = -1) const;
};

// Moves a solely owned nested record out instead of copying it.
common_json_type common_json_value_to_json(const common_json_value & v);

// JSON-lines mode: off unless something sets it.
extern bool common_log_jsonl;

bool common_log_get_jsonl();
// Queues `record` as one JSON line, only while JSON-lines mode is on.
void common_log_add_json(common_log * log, const char * type, const common_json & record);
