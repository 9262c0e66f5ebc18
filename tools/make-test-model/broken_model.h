// Model paths that must fail to load: an empty file, a file that is not
// GGUF, a truncated GGUF and a directory.
#pragma once

#include <cstdint>
#include <string>

enum class broken_model_kind { empty, not_gguf, truncated, directory };

const char * broken_model_kind_name(broken_model_kind kind);
bool broken_model_kind_from_name(const std::string & name, broken_model_kind & kind);

// For `truncated`, `from` is a valid GGUF and the first keep_bytes of it are
// kept; keep_bytes < 0 keeps half of it. Other kinds ignore both.
bool write_broken_model(const std::string & path, broken_model_kind kind, const std::string & from,
                        int64_t keep_bytes, std::string & error);
