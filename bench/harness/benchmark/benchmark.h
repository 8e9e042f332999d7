// A small stage-benchmark harness with the part of Google Benchmark's interface that the stage
// benchmarks use: the State loop, arguments, counters, bytes and items processed, DoNotOptimize,
// RegisterBenchmark and BENCHMARK, and the flags --benchmark_filter, --benchmark_min_time,
// --benchmark_repetitions, --benchmark_format=console|csv and --benchmark_list_tests.
// It builds wherever the core builds (the Windows build has no Google Benchmark package), so the
// same benchmark sources measure both builds with one harness.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchmark {

using IterationCount = int64_t;

// Registers benchmark bodies and gives each a State to loop over. BENCHMARK and RegisterBenchmark
// wrap a function, with its bound arguments, in a closure and return a Benchmark, whose chained
// setters record unit, argument sets and run limits. In a body, the range-for over the State
// counts passes and ends through finishKeepRunning. Counters, bytes, items and label stay in the
// State, whose private side is open to Runner.
enum TimeUnit { kNanosecond, kMicrosecond, kMillisecond, kSecond };

class Counter {
public:
    enum Flags : unsigned {
        kDefaults = 0,
        kIsRate = 1u << 0,
        kAvgThreads = 1u << 1,
        kIsIterationInvariant = 1u << 2,
        kIsIterationInvariantRate = kIsRate | kIsIterationInvariant,
        kAvgIterations = 1u << 3,
        kInvert = 1u << 4,
    };
    // Both defaults and the implicit conversion from double matter: UserCounters is a map, so
    // `counters["x"] = 3.0` first makes an empty Counter and then assigns a converted one.
    Counter(double v = 0.0, unsigned f = kDefaults) : value(v), flags(f) {}
    double value;
    unsigned flags;
};

// Or-ing two unscoped enum values yields a plain unsigned, which does not convert back to Flags;
// this overload keeps the type. For example kIsRate | kInvert is 1 | 16 = 17.
inline Counter::Flags operator|(Counter::Flags a, Counter::Flags b) {
    return static_cast<Counter::Flags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

using UserCounters = std::map<std::string, Counter>;

namespace internal {
class Runner;
}

class State {
public:
    struct StateIterator {
        State* state;
        IterationCount left;
        // The right-hand iterator is ignored: the loop ends on this side's own count or on a skip.
        // The failing test is also the hook that calls finishKeepRunning, so a body that returns
        // from inside the loop does not reach it here.
        bool operator!=(const StateIterator&) {
            if (left > 0 && !state->skipped_) {
                return true;
            }
            state->finishKeepRunning();
            return false;
        }
        // The two counts move together, so after a loop that runs out, done_ has grown by the
        // starting value of left. During the n-th pass iterations() still says n - 1.
        void operator++() {
            --left;
            ++state->done_;
        }
        // What `for (auto _ : state)` binds: a value of a type marked unused.
        struct [[gnu::unused]] Value {};
        Value operator*() const { return {}; }
    };

    StateIterator begin();
    // The zero is only a placeholder, since operator!= never looks at this iterator.
    StateIterator end() { return {this, 0}; }

    void PauseTiming();
    void ResumeTiming();
    void SkipWithError(const char* message);
    bool error_occurred() const { return skipped_; }
    IterationCount iterations() const { return done_; }
    // An index past the end gives 0 instead of failing, so a benchmark registered without
    // arguments reads range(0) as 0.
    int64_t range(size_t index = 0) const { return index < args_.size() ? args_[index] : 0; }
    void SetBytesProcessed(int64_t bytes) { bytes_ = bytes; }
    void SetItemsProcessed(int64_t items) { items_ = items; }
    void SetLabel(const std::string& label) { label_ = label; }

    UserCounters counters;

private:
    friend class internal::Runner;
    // Private, so bodies receive a State by reference and Runner is what builds one from an
    // iteration count and one argument set.
    State(IterationCount iterations, std::vector<int64_t> args)
        : max_(iterations), args_(std::move(args)) {}
    void finishKeepRunning();

    using Clock = std::chrono::steady_clock;
    IterationCount max_;
    IterationCount done_ = 0;
    std::vector<int64_t> args_;
    bool started_ = false;
    bool finished_ = false;
    bool running_ = false;
    // Checked before every pass, so setting it ends the loop at the next test even with passes
    // left.
    bool skipped_ = false;
    std::string error_;
    std::string label_;
    int64_t bytes_ = 0;
    int64_t items_ = 0;
    Clock::time_point realStart_{};
    double cpuStart_ = 0.0;
    double realSeconds_ = 0.0;
    double cpuSeconds_ = 0.0;
};

namespace internal {

class Benchmark {
public:
    Benchmark(std::string name, std::function<void(State&)> body)
        : name_(std::move(name)), body_(std::move(body)) {}
    Benchmark* Unit(TimeUnit unit) {
        unit_ = unit;
        return this;
    }
    Benchmark* UseRealTime() {
        realTime_ = true;
        return this;
    }
    // Each call adds a separate set: Arg(8)->Arg(64) stores {8} and {64}, while Args({8, 64})
    // stores one set of two values.
    Benchmark* Arg(int64_t value) {
        argSets_.push_back({value});
        return this;
    }
    Benchmark* Args(const std::vector<int64_t>& values) {
        argSets_.push_back(values);
        return this;
    }
    // Powers of eight from `lo` to `hi`, both included, as Google Benchmark's default range.
    Benchmark* Range(int64_t lo, int64_t hi);
    Benchmark* MinTime(double seconds) {
        minTime_ = seconds;
        return this;
    }
    Benchmark* Repetitions(int n) {
        repetitions_ = n;
        return this;
    }
    Benchmark* Iterations(IterationCount n) {
        iterations_ = n;
        return this;
    }

private:
    friend class Runner;
    std::string name_;
    std::function<void(State&)> body_;
    TimeUnit unit_ = kNanosecond;
    bool realTime_ = false;
    std::vector<std::vector<int64_t>> argSets_;
    double minTime_ = 0.0;
    int repetitions_ = 0;
    IterationCount iterations_ = 0;
};

Benchmark* registerBody(std::string name, std::function<void(State&)> body);

} // namespace internal

template <typename Fn, typename... Bound>
internal::Benchmark* RegisterBenchmark(const std::string& name, Fn&& fn, Bound&&... bound) {
    // The closure owns fn and the bound values, so they outlive this call. It is not mutable, so
    // fn is called as const and gets the bound values as const lvalues; std::function also
    // requires all of them to be copyable.
    return internal::registerBody(
        name, [fn = std::forward<Fn>(fn), ... bound = std::forward<Bound>(bound)](State& state) {
            fn(state, bound...);
        });
}

void Initialize(int* argc, char** argv);
size_t RunSpecifiedBenchmarks();
void Shutdown();

// The empty asm claims to read the value, so the compiler must compute it, and the memory clobber
// makes it finish pending stores first. No instruction is added by the asm itself.
template <typename T> inline void DoNotOptimize(T const& value) {
    asm volatile("" : : "r,m"(value) : "memory");
}
// For a modifiable value the operand is read and written, so the compiler also cannot assume what
// the value is afterwards.
template <typename T> inline void DoNotOptimize(T& value) {
    asm volatile("" : "+r,m"(value) : : "memory");
}
inline void ClobberMemory() {
    asm volatile("" : : : "memory");
}

} // namespace benchmark

#define TALVEX_BENCH_JOIN2(a, b) a##b
#define TALVEX_BENCH_JOIN(a, b) TALVEX_BENCH_JOIN2(a, b)
// Registration happens in the initializer of a static, before main for a file linked into the
// program. The macro ends in an expression, so setters can follow it: BENCHMARK(f)->Arg(8);
#define BENCHMARK(fn)                                                                              \
    [[maybe_unused]] static ::benchmark::internal::Benchmark* TALVEX_BENCH_JOIN(                   \
        talvexBenchmark_, __LINE__) = ::benchmark::RegisterBenchmark(#fn, fn)
