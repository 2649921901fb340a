// The worksheet read on two threads: one inflates, the calling one scans and builds the table.

#include "sheet/detail/xlsx_stream.h"

#include "common/error.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace sheet::detail {
namespace {

struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
};

} // namespace

// The second thread only inflates: the scanner and the table builder share the calling thread,
// so the cell stream never has to be copied from one thread to the other, and the two halves of
// the work (inflating; scanning and building) overlap.
void stream_sheet(ByteSource& source, CellSink& sink) {
    constexpr std::size_t kChunk = std::size_t{256} * 1024;
    constexpr std::size_t kQueued = 8;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Chunk> full;
    std::vector<std::unique_ptr<char[]>> spare;
    bool done = false;
    bool cancelled = false;
    std::string error;

    std::thread producer([&] {
        try {
            while (true) {
                std::unique_ptr<char[]> buffer;
                {
                    std::unique_lock lock(mutex);
                    cv.wait(lock, [&] { return cancelled || full.size() < kQueued; });
                    if (cancelled) {
                        break;
                    }
                    if (!spare.empty()) {
                        buffer = std::move(spare.back());
                        spare.pop_back();
                    }
                }
                if (!buffer) {
                    buffer = std::make_unique_for_overwrite<char[]>(kChunk);
                }
                const std::size_t n = source.read(buffer.get(), kChunk);
                if (n == 0) {
                    break;
                }
                std::lock_guard lock(mutex);
                full.push_back({std::move(buffer), n});
                cv.notify_all();
            }
        } catch (const std::bad_alloc&) {
            std::lock_guard lock(mutex);
            error = "memoria insuficiente";
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex);
            error = e.what();
        }
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_all();
    });
    struct Joiner {
        std::thread& t;
        std::mutex& m;
        std::condition_variable& cv;
        bool& cancelled;
        ~Joiner() {
            {
                std::lock_guard lock(m);
                cancelled = true;
            }
            cv.notify_all();
            t.join();
        }
    } joiner{producer, mutex, cv, cancelled};

    // A failure of the scanner or the sink comes from bytes before any that failed to inflate,
    // so the first failure in document order is the one raised.
    FastCellScanner scanner(sink);
    while (true) {
        Chunk chunk;
        {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return done || !full.empty(); });
            if (full.empty()) {
                if (!error.empty()) {
                    throw common::Error(error);
                }
                break;
            }
            chunk = std::move(full.front());
            full.pop_front();
            cv.notify_all();
        }
        scanner.feed(std::string_view(chunk.bytes.get(), chunk.size));
        std::lock_guard lock(mutex);
        spare.push_back(std::move(chunk.bytes));
    }
    scanner.finish();
}

} // namespace sheet::detail
