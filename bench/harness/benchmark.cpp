// The harness: registration, flags, the timing loop and the console and CSV reports.
#include "benchmark/benchmark.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>

#ifdef _WIN32
#include <windows.h>
#else
#include <ctime>
#endif

namespace benchmark {
namespace {

// CPU time of the whole process, all threads, in seconds.
double processCpuSeconds() {
#ifdef _WIN32
    // GetProcessTimes needs room for all four values, though only kernel and user time are used.
    FILETIME creation, exit, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) {
        return 0.0;
    }
    auto ticks = [](const FILETIME& t) {
        // The high half is widened before the shift, which would otherwise not fit in 32 bits. A
        // tick is 100 ns, so 25000000 ticks are 2.5 s.
        return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-7;
#else
    timespec now{};
    // This clock adds up the threads: four busy for one second count as about four seconds.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
#endif
}

// Filled by Initialize and read when the benchmarks run. Settings made on a single benchmark take
// precedence over these.
struct Flags {
    std::string filter = ".";
    double minTime = 0.5;           // seconds, unless minIterations is set
    IterationCount minIterations{}; // from --benchmark_min_time=<N>x
    int repetitions = 1;
    bool csv = false;
    bool list = false;
};

Flags& flags() {
    static Flags f;
    return f;
}

// Built on the first call, so registrations that run before main find it ready. Holding pointers
// keeps each Benchmark at a fixed address while the list grows.
std::vector<std::unique_ptr<internal::Benchmark>>& registry() {
    static std::vector<std::unique_ptr<internal::Benchmark>> all;
    return all;
}

[[noreturn]] void badFlag(const char* arg) {
    std::fprintf(stderr, "benchmark: cannot use the argument '%s'\n", arg);
    std::exit(1);
}

// Accepts only the form name=value. A match of the first n characters proves that arg[n] exists,
// at worst as the terminator. A known flag without '=' fails here and is refused later as unknown.
bool flagValue(const char* arg, const char* name, std::string& value) {
    const size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') {
        return false;
    }
    value = arg + n + 1;
    return true;
}

// Units per second, the factor from measured seconds to printed time. It must agree with unitName,
// which prints the unit beside the number.
double unitScale(TimeUnit unit) {
    switch (unit) {
    case kSecond:
        return 1.0;
    case kMillisecond:
        return 1e3;
    case kMicrosecond:
        return 1e6;
    case kNanosecond:
        break;
    }
    return 1e9;
}

const char* unitName(TimeUnit unit) {
    switch (unit) {
    case kSecond:
        return "s";
    case kMillisecond:
        return "ms";
    case kMicrosecond:
        return "us";
    case kNanosecond:
        break;
    }
    return "ns";
}

// The outcome of one repetition, or the median of several. When `error` is set, only the name and
// the error are filled in.
struct Result {
    std::string name;
    IterationCount iterations = 0;
    double realTime = 0.0; // per iteration, in the benchmark's unit
    double cpuTime = 0.0;
    TimeUnit unit = kNanosecond;
    double bytesPerSecond = 0.0;
    double itemsPerSecond = 0.0;
    std::string label;
    std::string error;
    struct Value {
        std::string name;
        double value;
        bool isTime; // an inverted rate: seconds per unit
    };
    std::vector<Value> counters;
};

// A counter as printed: "1.23M", or a time such as "4.5ns" for an inverted rate.
std::string formatCounter(const std::string& name, double value, bool isTime) {
    char text[64];
    if (isTime) {
        const char* units[] = {"s", "ms", "us", "ns", "ps"};
        int u = 0;
        // Steps down by thousands until the value reaches 1 or the units end: 4.5e-9 takes three
        // steps and prints as 4.5ns. Zero stays in seconds.
        while (u < 4 && std::fabs(value) < 1.0 && value != 0.0) {
            value *= 1e3;
            ++u;
        }
        std::snprintf(text, sizeof text, "%.4g%s", value, units[u]);
    } else {
        const char* prefixes[] = {"", "k", "M", "G", "T"};
        int p = 0;
        // Steps up by thousands, not 1024: 1234567 takes two steps and prints as 1.235M.
        while (p < 4 && std::fabs(value) >= 1000.0) {
            value /= 1000.0;
            ++p;
        }
        std::snprintf(text, sizeof text, "%.4g%s", value, prefixes[p]);
    }
    return name + "=" + text;
}

void printConsoleHeader() {
    std::printf("%-64s %15s %15s %12s\n", "Benchmark", "Time", "CPU", "Iterations");
    // The columns of 64, 15, 15 and 12 characters and three spaces make 109.
    std::printf("%s\n", std::string(109, '-').c_str());
}

void printConsole(const Result& r) {
    if (!r.error.empty()) {
        std::printf("%-64s ERROR OCCURRED: '%s'\n", r.name.c_str(), r.error.c_str());
        return;
    }
    // A number of 12, a space and a unit of 2 fill the 15 characters of the heading above.
    std::printf("%-64s %12.3f %-2s %12.3f %-2s %12lld", r.name.c_str(), r.realTime,
                unitName(r.unit), r.cpuTime, unitName(r.unit),
                static_cast<long long>(r.iterations));
    for (size_t i = 0; i < r.counters.size(); ++i) {
        std::printf(
            " %s",
            formatCounter(r.counters[i].name, r.counters[i].value, r.counters[i].isTime).c_str());
    }
    if (r.bytesPerSecond > 0.0) {
        std::printf(" bytes_per_second=%.4gMi/s", r.bytesPerSecond / (1024.0 * 1024.0));
    }
    if (r.itemsPerSecond > 0.0) {
        std::printf(" items_per_second=%.4g/s", r.itemsPerSecond);
    }
    if (!r.label.empty()) {
        std::printf(" %s", r.label.c_str());
    }
    std::printf("\n");
    // Shows each result as soon as it is measured, even when the output goes to a pipe or file.
    std::fflush(stdout);
}

// Google Benchmark's CSV layout: the fixed columns, then one column per counter named in the
// header, which is taken from the first result.
std::vector<std::string>& csvCounterNames() {
    static std::vector<std::string> names;
    return names;
}

void printCsv(const Result& r, bool first) {
    if (first) {
        for (const auto& c : r.counters) {
            csvCounterNames().push_back(c.name);
        }
        std::printf("name,iterations,real_time,cpu_time,time_unit,bytes_per_second,"
                    "items_per_second,label,error_occurred,error_message");
        for (const std::string& name : csvCounterNames()) {
            std::printf(",\"%s\"", name.c_str());
        }
        std::printf("\n");
    }
    std::printf("\"%s\",", r.name.c_str());
    if (!r.error.empty()) {
        // The seven commas leave the fields from iterations to label empty, so that "true" lands
        // under error_occurred. One more comma per counter then keeps the row as wide as the
        // header.
        std::printf(",,,,,,,true,\"%s\"", r.error.c_str());
        for (size_t i = 0; i < csvCounterNames().size(); ++i) {
            std::printf(",");
        }
        std::printf("\n");
        std::fflush(stdout);
        return;
    }
    std::printf("%lld,%.6g,%.6g,%s,", static_cast<long long>(r.iterations), r.realTime, r.cpuTime,
                unitName(r.unit));
    if (r.bytesPerSecond > 0.0) {
        std::printf("%.6g", r.bytesPerSecond);
    }
    std::printf(",");
    if (r.itemsPerSecond > 0.0) {
        std::printf("%.6g", r.itemsPerSecond);
    }
    // The two commas after the label leave both error fields empty. Each counter then brings its
    // own leading comma.
    std::printf(",\"%s\",,", r.label.c_str());
    // Goes by the header's names and not by this result's counters, so a counter missing here
    // leaves its field empty and the columns stay aligned.
    for (const std::string& name : csvCounterNames()) {
        std::printf(",");
        for (const auto& c : r.counters) {
            if (c.name == name) {
                std::printf("%.6g", c.value);
            }
        }
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Takes a copy because it sorts. An even count gives the mean of the middle two: 3, 1, 2, 10 gives
// 2.5. There must be at least one value.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

} // namespace

State::StateIterator State::begin() {
    started_ = true;
    running_ = true;
    // The clocks are read last, so whatever the benchmark did before its loop is not counted.
    realStart_ = Clock::now();
    cpuStart_ = processCpuSeconds();
    return {this, max_};
}

// Adds the time since the last start to the totals. Does nothing when the clocks already stand
// still, so a second call can't count a stretch twice.
void State::PauseTiming() {
    if (running_) {
        realSeconds_ += std::chrono::duration<double>(Clock::now() - realStart_).count();
        cpuSeconds_ += processCpuSeconds() - cpuStart_;
        running_ = false;
    }
}

void State::ResumeTiming() {
    // Ignored before the loop has begun and after it has ended, so code outside the loop can't
    // start the clocks.
    if (!running_ && started_ && !finished_) {
        running_ = true;
        realStart_ = Clock::now();
        cpuStart_ = processCpuSeconds();
    }
}

// Keeps the first message if called more than once. It does not leave the benchmark's loop; the
// caller does that with break or return.
void State::SkipWithError(const char* message) {
    skipped_ = true;
    if (error_.empty()) {
        error_ = message ? message : "skipped";
    }
}

void State::finishKeepRunning() {
    PauseTiming();
    finished_ = true;
}

namespace internal {

// Steps by a factor of 8 and always ends with hi: Range(8, 100) gives 8, 64 and 100. The v + 1
// gets a start at 0 moving: Range(0, 10) gives 0, 1, 8 and 10.
internal::Benchmark* Benchmark::Range(int64_t lo, int64_t hi) {
    for (int64_t v = lo; v < hi; v = std::max(v + 1, v * 8)) {
        argSets_.push_back({v});
    }
    argSets_.push_back({hi});
    return this;
}

// The registry owns the benchmark. The returned pointer is for making settings on it and is valid
// until Shutdown.
Benchmark* registerBody(std::string name, std::function<void(State&)> body) {
    registry().push_back(std::make_unique<Benchmark>(std::move(name), std::move(body)));
    return registry().back().get();
}

// Works from the outside in: runAll chooses benchmarks, arguments and repetitions, run finds the
// number of iterations, and report turns the totals of the last batch into the printed figures.
class Runner {
public:
    // Runs one benchmark with one set of arguments: iterations grow until a batch takes the
    // minimum time (measured in real or CPU time, as the benchmark asks), and that batch counts.
    static Result run(const Benchmark& b, const std::string& name,
                      const std::vector<int64_t>& args) {
        const Flags& f = flags();
        const double minTime = b.minTime_ > 0.0 ? b.minTime_ : f.minTime;
        IterationCount fixed = b.iterations_ > 0 ? b.iterations_ : f.minIterations;
        IterationCount n = fixed > 0 ? fixed : 1;
        for (;;) {
            // Each batch gets a fresh State and calls the body from its start, so a benchmark's
            // setup is repeated per batch and must bear that.
            State state(n, args);
            b.body_(state);
            const double measured = b.realTime_ ? state.realSeconds_ : state.cpuSeconds_;
            // A fixed count is run just once, whatever time it takes. The limit of 1000000000
            // iterations ends the search for bodies too short to ever reach the minimum time.
            const bool enough = fixed > 0 || state.skipped_ || measured >= minTime ||
                                n >= IterationCount{1000000000};
            if (enough) {
                return report(b, name, state);
            }
            // Aims 40 % past the minimum, so that the next batch is likely to be enough: with 0.5
            // s wanted, 10 iterations in 0.2 s lead to 35. The lower bound on the time avoids
            // dividing by zero.
            double multiplier = minTime * 1.4 / std::max(measured, 1e-9);
            // A very short batch is a poor basis for a forecast, so growth is held to tenfold: 1
            // iteration in 0.001 s would ask for 700 and gets 10.
            if (measured / minTime <= 0.1) {
                multiplier = std::min(multiplier, 10.0);
            }
            const auto next = static_cast<IterationCount>(
                std::llround(static_cast<double>(n) * std::max(multiplier, 1.0)));
            // Grows by at least one, so the loop can't repeat the same count.
            n = std::max(next, n + 1);
        }
    }

private:
    static Result report(const Benchmark& b, const std::string& name, const State& state) {
        Result r;
        r.name = name;
        r.unit = b.unit_;
        r.label = state.label_;
        if (state.skipped_) {
            r.error = state.error_;
            return r;
        }
        // Avoids dividing by zero when no iteration was completed.
        const double n = static_cast<double>(state.done_ > 0 ? state.done_ : 1);
        r.iterations = state.done_;
        r.realTime = state.realSeconds_ / n * unitScale(b.unit_);
        r.cpuTime = state.cpuSeconds_ / n * unitScale(b.unit_);
        // The time of the whole batch, not of one iteration, so the byte and item counts have to
        // be totals over all iterations too.
        const double seconds =
            std::max(b.realTime_ ? state.realSeconds_ : state.cpuSeconds_, 1e-12);
        if (state.bytes_ > 0) {
            r.bytesPerSecond = static_cast<double>(state.bytes_) / seconds;
        }
        if (state.items_ > 0) {
            r.itemsPerSecond = static_cast<double>(state.items_) / seconds;
        }
        // The order matters: scale by the iterations, then divide by the time, and invert last. A
        // value of 2 over 100 iterations in 4 s is a rate of 50, and inverted 0.02 s.
        for (const auto& [key, counter] : state.counters) {
            double v = counter.value;
            if (counter.flags & Counter::kIsIterationInvariant) {
                v *= n;
            }
            if (counter.flags & Counter::kAvgIterations) {
                v /= n;
            }
            if (counter.flags & Counter::kIsRate) {
                v /= seconds;
            }
            // Zero has no inverse and stays zero.
            if ((counter.flags & Counter::kInvert) && v != 0.0) {
                v = 1.0 / v;
            }
            const bool isTime =
                (counter.flags & Counter::kIsRate) && (counter.flags & Counter::kInvert);
            r.counters.push_back({key, v, isTime});
        }
        return r;
    }

public:
    static size_t runAll() {
        const Flags& f = flags();
        // A leading '-' turns the filter round: "-Decode" runs the benchmarks whose names do not
        // contain Decode.
        const bool negate = !f.filter.empty() && f.filter[0] == '-';
        std::regex pattern;
        try {
            pattern = std::regex(negate ? f.filter.substr(1) : f.filter);
        } catch (const std::regex_error&) {
            std::fprintf(stderr, "benchmark: the filter '%s' is not a regular expression\n",
                         f.filter.c_str());
            std::exit(1);
        }
        size_t ran = 0;
        bool first = true;
        for (const auto& b : registry()) {
            std::vector<std::vector<int64_t>> argSets = b->argSets_;
            if (argSets.empty()) {
                // A benchmark without arguments still runs once, with an empty list.
                argSets.emplace_back();
            }
            for (const std::vector<int64_t>& args : argSets) {
                std::string name = b->name_;
                // The name is completed before the filter is applied, so a filter can also pick by
                // argument or by a suffix such as "/real_time".
                for (const int64_t a : args) {
                    name += "/" + std::to_string(a);
                }
                if (b->minTime_ > 0.0) {
                    char text[32];
                    std::snprintf(text, sizeof text, "/min_time:%.3f", b->minTime_);
                    name += text;
                }
                if (b->realTime_) {
                    name += "/real_time";
                }
                // Skips a name without a match under a plain filter, and one with a match under a
                // negated filter.
                if (std::regex_search(name, pattern) == negate) {
                    continue;
                }
                ++ran;
                if (f.list) {
                    std::printf("%s\n", name.c_str());
                    continue;
                }
                const int reps = b->repetitions_ > 0 ? b->repetitions_ : f.repetitions;
                std::vector<Result> results;
                for (int rep = 0; rep < reps; ++rep) {
                    Result r = run(*b, name, args);
                    if (first && !f.csv) {
                        printConsoleHeader();
                    }
                    if (!f.csv) {
                        printConsole(r);
                    } else {
                        printCsv(r, first);
                    }
                    // Stays false for all later benchmarks, so the header is printed once.
                    first = false;
                    const bool failed = !r.error.empty();
                    results.push_back(std::move(r));
                    if (failed) {
                        // One failure ends the repetitions, and the check below then leaves out
                        // the median.
                        break;
                    }
                }
                if (results.size() > 1 && results.back().error.empty()) {
                    // Starts as a copy of the first repetition, which supplies the unit, label and
                    // counter names; the times and counter values are then replaced.
                    Result m = results.front();
                    m.name += "_median";
                    std::vector<double> real, cpu;
                    for (const Result& r : results) {
                        real.push_back(r.realTime);
                        cpu.push_back(r.cpuTime);
                    }
                    m.realTime = median(real);
                    m.cpuTime = median(cpu);
                    for (size_t i = 0; i < m.counters.size(); ++i) {
                        std::vector<double> values;
                        for (const Result& r : results) {
                            // Looked up by position, so each repetition must report the same
                            // counters in the same order.
                            values.push_back(r.counters[i].value);
                        }
                        m.counters[i].value = median(values);
                    }
                    if (f.csv) {
                        printCsv(m, false);
                    } else {
                        printConsole(m);
                    }
                }
            }
        }
        return ran;
    }
};

} // namespace internal

// Takes out the harness's own flags and moves the other arguments down, keeping their order: "prog
// --benchmark_format=csv x" becomes "prog x" with a count of 2.
void Initialize(int* argc, char** argv) {
    Flags& f = flags();
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const char* arg = argv[i];
        std::string value;
        if (flagValue(arg, "--benchmark_filter", value)) {
            f.filter = value.empty() ? "." : value;
        } else if (flagValue(arg, "--benchmark_min_time", value)) {
            char* end = nullptr;
            // `end` stops at the first character that is not part of the number, and the suffix
            // decides the meaning: "0.25" and "0.25s" are seconds, "20x" is 20 iterations.
            const double number = std::strtod(value.c_str(), &end);
            if (end == value.c_str() || number <= 0.0) {
                badFlag(arg);
            }
            if (*end == 'x' && end[1] == '\0') {
                f.minIterations = static_cast<IterationCount>(number);
            } else if (*end == '\0' || (*end == 's' && end[1] == '\0')) {
                f.minTime = number;
            } else {
                badFlag(arg);
            }
        } else if (flagValue(arg, "--benchmark_repetitions", value)) {
            // Text that is not a number comes back as 0 and is refused by the check below.
            f.repetitions = std::atoi(value.c_str());
            if (f.repetitions < 1) {
                badFlag(arg);
            }
        } else if (flagValue(arg, "--benchmark_format", value)) {
            if (value != "console" && value != "csv") {
                badFlag(arg);
            }
            f.csv = value == "csv";
        } else if (std::strcmp(arg, "--benchmark_list_tests") == 0 ||
                   std::strcmp(arg, "--benchmark_list_tests=true") == 0) {
            f.list = true;
        } else if (std::strncmp(arg, "--benchmark_", 12) == 0) {
            // An unknown flag with the harness's prefix stops the program, so a misspelt one
            // doesn't go unnoticed.
            badFlag(arg);
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
}

// Returns how many benchmarks matched the filter, counting each set of arguments, also when they
// were only listed.
size_t RunSpecifiedBenchmarks() {
    return internal::Runner::runAll();
}

void Shutdown() {
    // Destroys the benchmarks, so pointers returned at registration must not be used afterwards.
    registry().clear();
}

} // namespace benchmark
