/*
 * Tests the request reader and the request loop, which share a request_queue_state. read_requests
 * parses one JSON object per input line into pending_requests and answers other lines with
 * bad_request events. It acts on cancel and quit itself and sets quit_requested at end of input.
 * run_request_loop takes queued requests in order, passes gen requests to a handler and reports
 * failures as error events. The last two tests run both on threads, feeding input through
 * fed_input so the reader blocks between lines as it would on a pipe.
 */
#include "tests/support/event_capture.h"

#include "worker/requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <sstream>
#include <streambuf>
#include <thread>
#include <stdexcept>

using json = nlohmann::ordered_json;

namespace {

const std::string not_object = R"({"ev":"error","code":"bad_request","msg":"not a JSON object"})";
const std::string unknown_op = R"({"ev":"error","code":"bad_request","msg":"unknown op"})";

// Copies the queue without taking the queue mutex, so it is used only after read_requests has
// returned.
std::vector<json> queued(request_queue_state & state) {
    return std::vector<json>(state.pending_requests.begin(), state.pending_requests.end());
}

}  // namespace

TEST(ReadRequests, LinesThatAreNotObjects) {
    event_capture       cap;
    request_queue_state state;
    // These twelve lines yield ten errors, so two are passed over without an event. The others
    // count as not an object, including two objects on one line, trailing text, a comment and an
    // object cut off at the newline.
    std::istringstream  in(
        "\n"
        "   \n"
        "\r\n"
        "[1]\n"
        "42\n"
        "null\n"
        "\"gen\"\n"
        "{\"op\":\"gen\"}{\"op\":\"gen\"}\n"
        "{\"op\":\"gen\"} trailing\n"
        "{\"op\":\"gen\" /* c */}\n"
        "{\"op\":\n"
        "\n");
    read_requests(in, state);
    EXPECT_EQ(cap.lines(), std::vector<std::string>(10, not_object));
    EXPECT_TRUE(state.pending_requests.empty());
}

TEST(ReadRequests, QueuesInOrderAndHandlesCancelAndLastLineWithoutNewline) {
    event_capture       cap;
    request_queue_state state;
    std::istringstream  in(
        "{\"op\":\"gen\",\"id\":1}\n"
        "{\"op\":\"cancel\",\"id\":9}\n"
        "{\"id\":2}\n"
        "{\"op\":7,\"id\":3}\n"
        "{\"op\":\"GEN\",\"id\":4}\n"
        "{\"op\":\"gen\",\"id\":5}");
    read_requests(in, state);

    EXPECT_TRUE(cap.text().empty());
    std::vector<json> ids;
    for (const json & r : queued(state)) {
        ids.push_back(r["id"]);
    }
    // Requests with no op, a non-string op or an op in another case are still queued. The reader
    // acts only on the exact "cancel", setting the cancel flag instead of queueing it. The last
    // line is queued even without a newline.
    EXPECT_EQ(ids, (std::vector<json>{ 1, 2, 3, 4, 5 }));
    EXPECT_EQ(request_op(state.pending_requests[2]), "");  // a non-string op counts as none
    EXPECT_TRUE(state.cancel_requested.load());
    EXPECT_TRUE(state.quit_requested.load());  // end of input
}

TEST(ReadRequests, QuitStopsReadingAndSetsBothFlags) {
    event_capture       cap;
    request_queue_state state;
    std::istringstream  in(
        "{\"op\":\"gen\",\"id\":1}\n"
        "{\"op\":\"quit\",\"id\":2}\n"
        "[not read]\n"
        "{\"op\":\"gen\",\"id\":3}\n");
    // Reading stops right after quit, so the next line stays unread in the stream, and the quit
    // request itself is not queued.
    read_requests(in, state);

    EXPECT_TRUE(cap.text().empty());
    EXPECT_EQ(state.pending_requests.size(), 1u);
    EXPECT_TRUE(state.quit_requested.load());
    // Quit also makes decode_abort_requested report true.
    EXPECT_TRUE(decode_abort_requested(&state));
    std::string rest;
    std::getline(in, rest);
    EXPECT_EQ(rest, "[not read]");
}

namespace {

// Requests the fake handler received, in call order; cleared at the start of each test that uses
// it.
std::vector<json> g_handled;

// Stands in for the generation handler: records, throws or ends the run.
void fake_gen(generation_state & gen, const json & request) {
    g_handled.push_back(request);
    const std::string what = request.value("what", "");
    if (what == "type_error") {
        (void) request.at("max_tokens").get<int>();
    } else if (what == "throw") {
        throw std::runtime_error("out of memory");
    } else if (what == "quit") {
        // Quit is set under the queue mutex, like the other changes to the shared queue state.
        std::lock_guard<std::mutex> lock(gen.queue_state->queue_mutex);
        gen.queue_state->quit_requested.store(true);
    }
}

}  // namespace

TEST(RequestLoop, DispatchesInOrderReportsFailuresAndStopsAtQuit) {
    event_capture       cap;
    request_queue_state state;
    generation_state    gen;
    gen.queue_state = &state;
    g_handled.clear();

    for (const char * line : {
             R"({"op":"gen","id":[1],"what":"type_error","max_tokens":"x"})",
             R"({"op":"GEN","id":2})",
             R"({"id":3})",
             R"({"op":7,"id":4})",
             R"({"op":"gen","what":"throw"})",
             R"({"op":"gen","id":6})",
             R"({"op":"gen","id":7,"what":"quit"})",
             R"({"op":"gen","id":8})",
             R"({"op":"bogus","id":9})",
         }) {
        state.pending_requests.push_back(json::parse(line));
    }
    // Traced: id [1] reaches the handler, and its type error becomes bad_request with the
    // library's message. The "GEN" op, the missing op and the non-string op get unknown_op with no
    // id member. The throwing request has no id, so its error carries id null. Requests 6 and 7
    // are served, and 7 sets quit, so 8 and 9 stay queued.
    run_request_loop(state, gen, fake_gen);

    std::vector<json> handled_ids;
    for (const json & r : g_handled) {
        handled_ids.push_back(r.value("id", json()));
    }
    EXPECT_EQ(handled_ids, (std::vector<json>{ json::array({ 1 }), nullptr, 6, 7 }));
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(json::parse(lines[0])["id"], json::array({ 1 }));
    EXPECT_EQ(json::parse(lines[0])["code"], "bad_request");
    EXPECT_EQ(json::parse(lines[0])["msg"].get<std::string>().rfind("[json.exception.type_error.302]", 0), 0u);
    EXPECT_EQ(lines[1], unknown_op);
    EXPECT_EQ(lines[2], unknown_op);
    EXPECT_EQ(lines[3], unknown_op);
    EXPECT_EQ(lines[4], R"({"ev":"error","id":null,"code":"bad_request","msg":"out of memory"})");
    EXPECT_EQ(state.pending_requests.size(), 2u);  // left for the state's destructor, without events
}

namespace {

// An input stream fed line by line from the test, blocking the reader in
// between like a pipe would.
class fed_input : public std::streambuf {
  public:
    // Appends text for the reader and wakes it if it is waiting in underflow.
    void feed(const std::string & text) {
        std::lock_guard<std::mutex> lock(mtx_);
        pending_ += text;
        cv_.notify_one();
    }

    // Marks end of input. The reader gets eof only after everything fed before has been consumed.
    void close() {
        std::lock_guard<std::mutex> lock(mtx_);
        closed_ = true;
        cv_.notify_one();
    }

  protected:
    // Blocks until text is fed or the stream is closed, then moves all pending text into current_
    // and exposes it as the get area. current_ must not change until the reader asks again,
    // because the get pointers point into it.
    int_type underflow() override {
        std::unique_lock<std::mutex> lock(mtx_);
        cv_.wait(lock, [&] { return !pending_.empty() || closed_; });
        if (pending_.empty()) {
            return traits_type::eof();
        }
        // After the swap, current_ holds the new text and pending_ holds the old, fully read
        // buffer, which is then cleared.
        current_.swap(pending_);
        pending_.clear();
        setg(&current_[0], &current_[0], &current_[0] + current_.size());
        return traits_type::to_int_type(current_[0]);
    }

  private:
    std::mutex              mtx_;
    std::condition_variable cv_;
    std::string             pending_, current_;
    bool                    closed_ = false;
};

// Polls done every millisecond for up to about two seconds and returns its last answer.
template <typename F> bool eventually(F done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

}  // namespace

TEST(ReadRequests, CancelSetsOnlyTheCancelFlag) {
    request_queue_state state;
    fed_input           buf;
    std::istream        in(&buf);
    std::thread         reader([&] { read_requests(in, state); });

    buf.feed("{\"op\":\"cancel\"}\n");
    // Cancel shows through decode_abort_requested while the reader is still blocked waiting for
    // more input, and nothing is queued.
    EXPECT_TRUE(eventually([&] { return decode_abort_requested(&state); }));
    EXPECT_FALSE(state.quit_requested.load());
    {
        std::lock_guard<std::mutex> lock(state.queue_mutex);
        EXPECT_TRUE(state.pending_requests.empty());
    }
    // Closing the input ends the reader, which then sets quit.
    buf.close();
    reader.join();
    EXPECT_TRUE(state.quit_requested.load());
}

TEST(RequestLoop, ServesWhatTheReaderQueuesAndEndsAtEndOfInput) {
    event_capture       cap;
    request_queue_state state;
    generation_state    gen;
    gen.queue_state = &state;
    g_handled.clear();

    fed_input    buf;
    std::istream in(&buf);
    std::thread  reader([&] { read_requests(in, state); });
    std::thread  loop([&] { run_request_loop(state, gen, fake_gen); });

    // The second line has an unknown op. Its error is the one line waited for, and because the
    // loop serves in order, it also shows the first request was handled.
    buf.feed("{\"op\":\"gen\",\"id\":1}\n{\"op\":\"nope\"}\n");
    EXPECT_TRUE(eventually([&] { return cap.lines().size() == 1; }));
    buf.close();
    reader.join();
    // The loop ends once the reader sets quit at end of input.
    loop.join();
    ASSERT_EQ(g_handled.size(), 1u);
    EXPECT_EQ(g_handled[0]["id"], 1);
    EXPECT_EQ(cap.lines(), std::vector<std::string>{ unknown_op });
}
