#include "sheet/detail/xlsx_stream.h"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace sheet::detail {
namespace {

using common::Error;

class EventBatch : public CellSink {
public:
    std::string bytes;

    void row(std::string_view ref) override {
        bytes += 'R';
        put(ref);
    }
    void dimension(std::string_view ref) override {
        bytes += 'D';
        put(ref);
    }
    void cell(const RawCell& c) override {
        bytes += 'C';
        bytes += static_cast<char>((c.has_v ? 1 : 0) | (c.has_is ? 2 : 0) | (c.has_f ? 4 : 0));
        put(c.ref);
        put(c.type);
        put(c.style);
        put(c.v);
        put(c.is);
    }

    static void replay(std::string_view b, CellSink& sink) {
        std::size_t pos = 0;
        auto get = [&]() {
            std::uint32_t n;
            std::memcpy(&n, b.data() + pos, sizeof n);
            pos += sizeof n;
            std::string_view out = b.substr(pos, n);
            pos += n;
            return out;
        };
        while (pos < b.size()) {
            const char kind = b[pos++];
            if (kind == 'R') {
                sink.row(get());
            } else if (kind == 'D') {
                sink.dimension(get());
            } else {
                const auto flags = static_cast<unsigned char>(b[pos++]);
                RawCell c;
                c.ref = get();
                c.type = get();
                c.style = get();
                c.v = get();
                c.is = get();
                c.has_v = flags & 1;
                c.has_is = flags & 2;
                c.has_f = flags & 4;
                sink.cell(c);
            }
        }
    }

private:
    void put(std::string_view s) {
        const auto n = static_cast<std::uint32_t>(s.size());
        bytes.append(reinterpret_cast<const char*>(&n), sizeof n);
        bytes.append(s);
    }
};

} // namespace

void stream_sheet(ByteSource& source, CellSink& sink) {
    constexpr std::size_t kChunk = 256 * 1024;
    constexpr std::size_t kBatch = 256 * 1024;
    constexpr std::size_t kQueued = 8;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> full;
    std::vector<std::string> spare;
    bool done = false;
    bool cancelled = false;
    std::string error;

    std::thread producer([&] {
        try {
            auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
            EventBatch batch;
            FastCellScanner scanner(batch);
            auto hand_over = [&](bool last) {
                if (batch.bytes.empty() || (!last && batch.bytes.size() < kBatch)) {
                    return true;
                }
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return cancelled || full.size() < kQueued; });
                if (cancelled) {
                    return false;
                }
                full.push_back(std::move(batch.bytes));
                batch.bytes.clear();
                if (!spare.empty()) {
                    batch.bytes = std::move(spare.back());
                    spare.pop_back();
                    batch.bytes.clear();
                }
                cv.notify_all();
                return true;
            };
            while (true) {
                std::size_t n = source.read(chunk.get(), kChunk);
                if (n == 0) {
                    break;
                }
                scanner.feed(std::string_view(chunk.get(), n));
                if (!hand_over(false)) {
                    return;
                }
            }
            scanner.finish();
            hand_over(true);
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

    while (true) {
        std::string batch;
        {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return done || !full.empty(); });
            if (full.empty()) {
                if (!error.empty()) {
                    throw Error(error);
                }
                break;
            }
            batch = std::move(full.front());
            full.pop_front();
            cv.notify_all();
        }
        EventBatch::replay(batch, sink);
        std::lock_guard lock(mutex);
        spare.push_back(std::move(batch));
    }
}

} // namespace sheet::detail
