// Integer members of a request, read with the JSON library's conversions.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

// The member `key` as T, or `default_value` when absent; a wrong type raises
// the library's type_error. The library converts a fraction with a plain cast,
// which is undefined outside T's range, so such a fraction saturates instead.
template <typename T>
T read_integer_member(const nlohmann::ordered_json & request, const char * key, T default_value) {
    const auto it = request.find(key);
    if (it != request.end() && it->is_number_float()) {
        const double whole = std::trunc(it->template get<double>());
        if (!(whole >= (double) std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
        if (!(whole <= (double) std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    }
    return request.value(key, default_value);
}
