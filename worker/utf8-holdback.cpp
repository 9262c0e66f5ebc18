#include "worker/utf8-holdback.h"

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length a sequence announces by its lead byte; 1 for ASCII and for bytes
// that lead nothing valid.
size_t expected_length(unsigned char lead) {
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

} // namespace

size_t utf8_sendable_length(const std::string & pending) {
    const size_t len = pending.size();
    if (len == 0) return 0;

    // Walk back over continuation bytes to the lead byte of the last
    // sequence, looking at no more than 4 bytes.
    size_t k = 1;
    while (k <= 4 && k <= len && is_continuation((unsigned char) pending[len - k])) k++;
    if (k > 4 || k > len) return len; // only continuation bytes: nothing to wait for

    const size_t expected = expected_length((unsigned char) pending[len - k]);
    return k < expected ? len - k : len;
}

std::string utf8_holdback::push(const std::string & text) {
    pending_ += text;
    const size_t n = utf8_sendable_length(pending_);
    std::string ready = pending_.substr(0, n);
    pending_.erase(0, n);
    return ready;
}

std::string utf8_holdback::flush() {
    std::string rest;
    rest.swap(pending_);
    return rest;
}
