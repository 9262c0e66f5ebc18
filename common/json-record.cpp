/*
 * Builds nlohmann ordered_json records from key/value items. Each common_json_value holds a tagged
 * scalar, a string or a shared nested record. common_json_value_to_json turns a value into JSON,
 * and common_json::set and push_back insert the result, rethrowing library errors as
 * common_json_error.
 */
#include "common/json-record.h"

// Read by the logger each time it publishes or prints an entry.
bool common_log_jsonl = false;

common_json_value::common_json_value(const char * s) {
    if (s) {
        tag  = TAG_STRING;
        text = s;
    }
}

common_json_value::common_json_value(const std::string & s) : tag(TAG_STRING), text(s) {}

common_json_value::common_json_value(const common_json & rec)
    : tag(TAG_RECORD), record(std::make_shared<common_json>(rec)) {}

common_json_value::common_json_value(common_json && rec)
    : tag(TAG_RECORD), record(std::make_shared<common_json>(std::move(rec))) {}

common_json_type common_json_value_to_json(const common_json_value & v) {
    switch (v.tag) {
        case common_json_value::TAG_NULL:   return nullptr;
        case common_json_value::TAG_BOOL:   return v.scalar.b;
        case common_json_value::TAG_INT:    return v.scalar.i;
        case common_json_value::TAG_UINT:   return v.scalar.u;
        case common_json_value::TAG_DOUBLE: return v.scalar.d;
        case common_json_value::TAG_STRING: return v.text;
        case common_json_value::TAG_RECORD:
            if (!v.record) {
                return nullptr;
            }
            // A record nobody else holds is given up rather than deep-copied.
            if (v.record.use_count() == 1) {
                // Moving out leaves the shared record holding null, so converting the same value a
                // second time yields null.
                common_json_type out = std::move(v.record->value);
                v.record->value      = nullptr;
                return out;
            }
            return v.record->value;
        default:
            return nullptr;
    }
}

common_json::common_json(std::initializer_list<common_json_item> items) {
    for (const common_json_item & item : items) {
        set(item);
    }
}

common_json common_json::array() {
    common_json rec;
    rec.value = common_json_type::array();
    return rec;
}

void common_json::set(const common_json_item & item) {
    try {
        // A repeated key overwrites the earlier value and keeps the earlier key's position.
        value[item.key] = common_json_value_to_json(item.value);
    } catch (const common_json_type::exception & e) {
        throw common_json_error(e.what());
    }
}

void common_json::push_back(std::initializer_list<common_json_item> items) {
    common_json obj(items);
    try {
        // On a record that is an object rather than one made by array(), the library throws, and
        // the error surfaces as common_json_error.
        value.push_back(std::move(obj.value));
    } catch (const common_json_type::exception & e) {
        throw common_json_error(e.what());
    }
}

std::string common_json::dump_safe(int indent) const {
    // Invalid UTF-8 is replaced with U+FFFD instead of throwing; non-ASCII text is written
    // unescaped.
    return value.dump(indent, ' ', false, common_json_type::error_handler_t::replace);
}
