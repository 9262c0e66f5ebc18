/*
 * Checks the generated test models end to end: each kind and weight type loads on the CPU, reports
 * its shape and generates varied text, and a q8_0 model decodes a whole prompt with the library's
 * defaults. Further tests check the tokenizers, that the writer is repeatable per seed and rejects
 * bad shapes without leaving a file, that forked processes racing for one cached model all get the
 * complete file, and that damaged or missing files fail to load. The helpers load_cpu and
 * read_file are shared by most tests.
 */
#include "llama_test_util.h"
#include "test_model_writer.h"
#include "test_models.h"

#include "llama-ext.h"
#include "llama.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Google Test runs this environment's set-up once before any test in the binary and its tear-down
// after the last.
const auto * const env = ::testing::AddGlobalTestEnvironment(new backend_env);

// n_gpu_layers = 0 keeps every layer on the CPU, so results do not depend on whether an
// accelerator is present; a failed load gives an empty pointer, which callers test as a bool.
llama_model_ptr load_cpu(const std::string & path) {
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    return llama_model_ptr(llama_model_load_from_file(path.c_str(), mp));
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, because
// the failed stream's iterator equals the end iterator at once.
std::string read_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One parameter of the suite below: which model layout to generate and the type its weights are
// stored in.
struct kind_case {
    test_model_kind kind;
    ggml_type type;
};

class generated_model : public ::testing::TestWithParam<kind_case> {};

TEST_P(generated_model, loads_and_generates_varied_tokens) {
    mw_test_model_params params;
    params.kind = GetParam().kind;
    params.type = GetParam().type;
    // Set explicitly so the loaded model's n_ctx_train can be checked against it, proving the
    // value round-trips through the file.
    params.n_ctx_train = 2048;
    const std::string path = mw_test_model(params);

    llama_model_ptr model = load_cpu(path);
    ASSERT_TRUE(model);
    EXPECT_EQ(llama_model_n_layer(model.get()), params.n_layer);
    EXPECT_EQ(llama_model_n_ctx_train(model.get()), params.n_ctx_train);
    // Only the mixture-of-experts kind has experts; every other kind must report zero.
    EXPECT_EQ(llama_model_n_expert(model.get()), params.kind == test_model_kind::moe ? params.n_expert : 0);
    char desc[256];
    ASSERT_GT(llama_model_desc(model.get(), desc, sizeof(desc)), 0);
    // rfind with position 0 matches only at the start, so this is a prefix test for "llama ".
    EXPECT_EQ(std::string(desc).rfind("llama ", 0), 0u) << desc;

    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 256;
    // Tiny matrices: one thread is fastest and immune to a busy machine.
    cp.n_threads = 1;
    cp.n_threads_batch = 1;
    llama_context_ptr ctx(llama_init_from_model(model.get(), cp));
    ASSERT_TRUE(ctx);

    const llama_vocab * vocab = llama_model_get_vocab(model.get());
    const std::vector<llama_token> prompt = tokenize(vocab, "Once upon a time, there was", true, false);
    ASSERT_GT(prompt.size(), 3u);
    // Stopping at end-of-generation means an early stop shows up as fewer than 12 tokens, which
    // the next assertion reports.
    const std::vector<llama_token> out = greedy_generate(ctx.get(), prompt, 12, /*stop_at_eog=*/true);
    ASSERT_EQ(out.size(), 12u) << "generation hit end-of-generation early";
    // A model that repeats one token every step would give a set of size 1.
    EXPECT_GT(std::set<llama_token>(out.begin(), out.end()).size(), 1u) << "all generated tokens are the same";
}

INSTANTIATE_TEST_SUITE_P(kinds, generated_model,
                         ::testing::Values(kind_case{test_model_kind::dense, GGML_TYPE_F32},
                                           kind_case{test_model_kind::dense, GGML_TYPE_F16},
                                           kind_case{test_model_kind::dense, GGML_TYPE_Q8_0},
                                           kind_case{test_model_kind::dense, GGML_TYPE_Q4_0},
                                           kind_case{test_model_kind::bpe, GGML_TYPE_F16},
                                           kind_case{test_model_kind::moe, GGML_TYPE_Q8_0}),
                         [](const ::testing::TestParamInfo<kind_case> & info) {
                             // Builds each case's name from the kind and type names joined by an
                             // underscore, so every case gets a distinct, readable name.
                             return std::string(test_model_kind_name(info.param.kind)) + "_" +
                                    test_model_type_name(info.param.type);
                         });

// With the library's defaults a quantized model takes the CPU's extra buffer
// types (AMX where present), whose kernels run on multi-token batches. A
// miscompiled build crashes or produces garbage here.
TEST(generated_model_defaults, q8_0_batch_decode_with_default_params) {
    // Unlike load_cpu, default parameters leave placement to the library, so the q8_0 weights can
    // go to the CPU's extra buffer types.
    llama_model_ptr model(
        llama_model_load_from_file(mw_test_model(mw_q8_0_extra_buffer_model()).c_str(), llama_model_default_params()));
    ASSERT_TRUE(model);
    llama_context_ptr ctx(llama_init_from_model(model.get(), llama_context_default_params()));
    ASSERT_TRUE(ctx);

    const llama_vocab * vocab = llama_model_get_vocab(model.get());
    std::vector<llama_token> prompt =
        tokenize(vocab, "The quick brown fox jumps over the lazy dog and keeps on running far away", true, false);
    ASSERT_GE(prompt.size(), 8u);
    // The whole prompt goes in as one batch, so the extra buffer kernels run on a multi-token
    // matrix rather than one token at a time.
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(prompt.data(), int32_t(prompt.size()))), 0);
    // Index -1 asks for the logits of the batch's last token, the only one a single-sequence batch
    // from llama_batch_get_one is asked to return here.
    const float * logits = llama_get_logits_ith(ctx.get(), -1);
    ASSERT_NE(logits, nullptr);
    const int n_vocab = llama_vocab_n_tokens(vocab);
    int finite = 0;
    // lo and hi start at the first logit, so a vocabulary of identical values gives hi - lo == 0
    // and fails the flatness check.
    float lo = logits[0], hi = logits[0];
    for (int i = 0; i < n_vocab; ++i) {
        finite += std::isfinite(logits[i]) ? 1 : 0;
        lo = std::min(lo, logits[i]);
        hi = std::max(hi, logits[i]);
    }
    EXPECT_EQ(finite, n_vocab);
    EXPECT_GT(hi - lo, 1.0f) << "logits are flat";
}

TEST(generated_model_tokenizer, bpe_reads_control_token_only_when_special) {
    mw_test_model_params params;
    params.kind = test_model_kind::bpe;
    params.type = GGML_TYPE_F16;
    params.n_ctx_train = 2048;
    llama_model_params mp = llama_model_default_params();
    // vocab_only loads the tokenizer without the weights, which is all these checks need.
    mp.vocab_only = true;
    llama_model_ptr model(llama_model_load_from_file(mw_test_model(params).c_str(), mp));
    ASSERT_TRUE(model);
    const llama_vocab * vocab = llama_model_get_vocab(model.get());

    // With special parsing on, the marker must come back as one control token; with it off the
    // same text is split into several ordinary tokens.
    const std::vector<llama_token> special = tokenize(vocab, "<|im_start|>", false, true);
    ASSERT_EQ(special.size(), 1u);
    const std::vector<llama_token> plain = tokenize(vocab, "<|im_start|>", false, false);
    EXPECT_GT(plain.size(), 1u);
    char piece[64];
    const int n = llama_token_to_piece(vocab, special[0], piece, sizeof(piece), 0, true);
    // A negative n, such as when the piece does not fit the buffer, is clamped to an empty string
    // so the comparison fails instead of reading out of range.
    EXPECT_EQ(std::string(piece, n > 0 ? size_t(n) : 0), "<|im_start|>");
}

TEST(generated_model_tokenizer, dense_has_real_spm_vocabulary) {
    llama_model_ptr model = load_cpu(mw_test_model());
    ASSERT_TRUE(model);
    const llama_vocab * vocab = llama_model_get_vocab(model.get());
    EXPECT_EQ(llama_vocab_n_tokens(vocab), 32000);
    EXPECT_TRUE(llama_vocab_get_add_bos(vocab));
    EXPECT_TRUE(llama_vocab_is_eog(vocab, llama_vocab_eos(vocab)));
    // Byte fallback: a character outside the vocabulary still round-trips.
    const std::string text = "x\xF0\x9F\xA6\x99y";
    std::string back;
    for (llama_token t : tokenize(vocab, text, false, false)) {
        char piece[32];
        const int n = llama_token_to_piece(vocab, t, piece, sizeof(piece), 0, false);
        ASSERT_GE(n, 0);
        back.append(piece, size_t(n));
    }
    // Anything the pieces put before the first x, such as a leading space, is dropped before
    // comparing with the input.
    EXPECT_EQ(back.substr(back.find('x')), text);
}

// q4_0 goes through the library's quantizer; its output must be as repeatable,
// since racing test processes may each write the same cached model.
TEST(generated_model_writer, same_seed_same_bytes_other_seed_other_weights) {
    for (ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_Q4_0}) {
        SCOPED_TRACE(test_model_type_name(type));
        mw_test_model_params params;
        params.type = type;
        const std::string a = mw_test_work_dir() + "/determinism-a.gguf";
        const std::string b = mw_test_work_dir() + "/determinism-b.gguf";
        std::string error;
        ASSERT_TRUE(write_test_model(a, params, error)) << error;
        ASSERT_TRUE(write_test_model(b, params, error)) << error;
        // Compares whole files byte for byte: the same parameters and seed must give identical
        // output.
        EXPECT_TRUE(read_file(a) == read_file(b));
        // Only the seed changes, so the shapes and hence the file size stay the same while the
        // weight bytes must differ.
        params.seed = 2;
        ASSERT_TRUE(write_test_model(b, params, error)) << error;
        const std::string da = read_file(a), db = read_file(b);
        EXPECT_EQ(da.size(), db.size());
        EXPECT_FALSE(da == db);
        std::remove(a.c_str());
        std::remove(b.c_str());
    }
}

TEST(generated_model_writer, q4_0_is_quantized_by_the_library) {
    mw_test_model_params params;
    params.type = GGML_TYPE_Q4_0;
    const std::string path = mw_test_model(params);
    EXPECT_FALSE(std::ifstream(path + ".f32").good()) << "the f32 intermediate is left behind";
    llama_model_ptr model = load_cpu(path);
    ASSERT_TRUE(model);
    char desc[256];
    ASSERT_GT(llama_model_desc(model.get(), desc, sizeof(desc)), 0);
    EXPECT_NE(std::string(desc).find("Q4_0"), std::string::npos) << desc;
}

// Each case changes one setting of the default parameters into an invalid value; the writer must
// return false, explain why in error and leave nothing at the path.
TEST(generated_model_writer, rejects_invalid_shapes_without_leaving_a_file) {
    struct bad_case {
        const char * what;
        void (*apply)(mw_test_model_params &);
    };
    const bad_case cases[] = {
        {"embd not a multiple of heads", [](mw_test_model_params & p) { p.n_embd = 66; }},
        {"heads not a multiple of kv-heads", [](mw_test_model_params & p) { p.n_head_kv = 3; }},
        {"q8_0 row not a block multiple", [](mw_test_model_params & p) { p.type = GGML_TYPE_Q8_0; p.n_ff = 100; }},
        {"more experts used than exist",
         [](mw_test_model_params & p) { p.kind = test_model_kind::moe; p.n_expert_used = 5; }},
        {"missing vocabulary", [](mw_test_model_params & p) { p.vocab_path = "/nonexistent/vocab.gguf"; }},
    };
    // One path for all cases, so a file left by an earlier case would also fail the later
    // existence checks.
    const std::string path = mw_test_work_dir() + "/invalid.gguf";
    for (const bad_case & c : cases) {
        mw_test_model_params params;
        c.apply(params);
        std::string error;
        EXPECT_FALSE(write_test_model(path, params, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_FALSE(std::ifstream(path).good()) << c.what;
    }
}

// Test processes run in parallel and may all ask for the same model first.
TEST(test_model_helper, concurrent_processes_share_one_complete_file) {
    mw_test_model_params params;
    // A seed no other test uses, so this test owns the cached path, which is deleted first so the
    // children race to create it.
    params.seed = 4242;
    params.type = GGML_TYPE_F16;
    params.n_embd = 256;  // a write long enough for the processes to overlap
    const std::string path = mw_test_model_path(params);
    std::remove(path.c_str());
    const std::string reference = mw_test_work_dir() + "/concurrent-reference.gguf";
    std::string error;
    // The reference is written under another name to learn the complete file's size, then removed.
    ASSERT_TRUE(write_test_model(reference, params, error)) << error;
    const size_t size = read_file(reference).size();
    std::remove(reference.c_str());

    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Children start 0, 25, 50 and 75 ms apart, so later ones arrive while an earlier one
            // may still be writing.
            usleep(useconds_t(i) * 25000);  // later ones may find the file half written
            bool ok = false;
            try {
                // Whoever returns must see the whole file, not one being written.
                ok = mw_test_model(params) == path && read_file(path).size() == size;
            } catch (...) {
            }
            // _exit ends the child at once with its verdict, skipping the Google Test and atexit
            // clean-up that belongs to the parent.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The surviving cached file must also load as a model, not just have the right size.
    EXPECT_TRUE(load_cpu(path));

    std::string leftovers;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(mw_test_work_dir().c_str()), closedir);
    ASSERT_TRUE(dir);
    // Any entry whose name starts with the cached file's name plus ".tmp." counts as a leftover
    // from a write.
    const std::string tmp_prefix = path.substr(path.rfind('/') + 1) + ".tmp.";
    while (const dirent * entry = readdir(dir.get())) {
        if (std::string(entry->d_name).rfind(tmp_prefix, 0) == 0) {
            leftovers += std::string(entry->d_name) + " ";
        }
    }
    EXPECT_EQ(leftovers, "");
}

TEST(broken_model, every_broken_input_fails_to_load) {
    const std::string valid = mw_test_model();
    // The valid model's size sets the last cut point below.
    const size_t size = read_file(valid).size();
    std::vector<std::pair<std::string, std::string>> inputs = {
        {"empty", mw_broken_model(broken_model_kind::empty)},
        {"not-gguf", mw_broken_model(broken_model_kind::not_gguf)},
        {"truncated (half)", mw_broken_model(broken_model_kind::truncated)},
        {"directory", mw_broken_model(broken_model_kind::directory)},
        {"missing", mw_missing_model_path()},
    };
    // Cuts inside the magic, the key/value section and the last tensor's data.
    for (size_t keep : {size_t(3), size_t(4096), size - 1}) {
        const std::string path = mw_test_work_dir() + "/broken-cut-" + std::to_string(keep) + ".gguf";
        std::string error;
        // Each cut copies only the first keep bytes of the valid model into its own file.
        ASSERT_TRUE(write_broken_model(path, broken_model_kind::truncated, valid, int64_t(keep), error)) << error;
        inputs.emplace_back("truncated at " + std::to_string(keep), path);
    }
    for (const auto & [what, path] : inputs) {
        // Every input must fail to load; what names the failing case in the message.
        llama_model_ptr model = load_cpu(path);
        EXPECT_FALSE(model) << what;
    }
}

}  // namespace
