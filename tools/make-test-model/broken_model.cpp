/*
 * Creates model paths that a loader must reject: an empty file, a few kilobytes of plain text, a
 * strict prefix of a real GGUF file, or a directory. write_broken_model picks the case, and the
 * helpers report problems through the shared error string and a false return. Parsing a kind name
 * walks the same enumerators that broken_model_kind_name spells out, so the two stay in step.
 */
#include "broken_model.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <vector>

namespace {

bool write_bytes(const std::string & path, const char * data, size_t n, std::string & error) {
    // Truncation empties any existing file first. A failure at open, write or close leaves the
    // stream failed, so the single check after close covers all three.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, std::streamsize(n));
    out.close();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

bool write_truncated(const std::string & path, const std::string & from, int64_t keep_bytes, std::string & error) {
    if (from.empty()) {
        error = "truncated needs --from with a valid GGUF file";
        return false;
    }
    // Opening at the end makes tellg report the file size without reading the file.
    std::ifstream in(from, std::ios::binary | std::ios::ate);
    if (!in) {
        error = "cannot read " + from;
        return false;
    }
    const int64_t size = int64_t(in.tellg());
    // A negative keep_bytes means half the file, rounded down, so a 1001-byte file keeps 500.
    // Requiring keep below size makes the output strictly shorter, and an empty source is refused
    // because 0 >= 0.
    const int64_t keep = keep_bytes < 0 ? size / 2 : keep_bytes;
    if (keep >= size) {
        error = "keep-bytes must be smaller than the file (" + std::to_string(size) + " bytes)";
        return false;
    }
    std::vector<char> data(static_cast<size_t>(keep));
    in.seekg(0);
    in.read(data.data(), std::streamsize(keep));
    if (!in) {
        error = "cannot read " + from;
        return false;
    }
    return write_bytes(path, data.data(), data.size(), error);
}

}  // namespace

const char * broken_model_kind_name(broken_model_kind kind) {
    switch (kind) {
        case broken_model_kind::empty:     return "empty";
        case broken_model_kind::not_gguf:  return "not-gguf";
        case broken_model_kind::truncated: return "truncated";
        case broken_model_kind::directory: return "directory";
    }
    return "?";
}

bool broken_model_kind_from_name(const std::string & name, broken_model_kind & kind) {
    for (broken_model_kind k : {broken_model_kind::empty, broken_model_kind::not_gguf, broken_model_kind::truncated,
                                broken_model_kind::directory}) {
        if (name == broken_model_kind_name(k)) {
            kind = k;
            return true;
        }
    }
    return false;
}

bool write_broken_model(const std::string & path, broken_model_kind kind, const std::string & from,
                        int64_t keep_bytes, std::string & error) {
    switch (kind) {
        case broken_model_kind::empty:
            return write_bytes(path, "", 0, error);
        case broken_model_kind::not_gguf: {
            // Long enough to pass any size check before the magic is read.
            std::string text = "This is not a GGUF model file.\n";
            // Doubling the 31-byte sentence goes 62, 124, up to 3968, then 7936 bytes, the first
            // length not below 4096.
            while (text.size() < 4096) {
                text += text;
            }
            return write_bytes(path, text.data(), text.size(), error);
        }
        case broken_model_kind::truncated:
            return write_truncated(path, from, keep_bytes, error);
        case broken_model_kind::directory:
            // An existing directory at path counts as success, so repeated runs do not fail. An
            // existing file or any other mkdir error is reported with the errno text.
            if (mkdir(path.c_str(), 0755) != 0) {
                struct stat st;
                if (errno != EEXIST || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                    error = "cannot create directory " + path + ": " + std::strerror(errno);
                    return false;
                }
            }
            return true;
    }
    return false;
}
