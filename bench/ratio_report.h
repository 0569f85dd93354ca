// Prints, after the usual table, each measured path beside the baseline measured in the same run
// and the ratio between them, so that a figure is never read without its reference.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qvx::bench {

enum class Measure {
    kTime,    // real time per iteration; ratio = ours / baseline
    kRate,    // items_per_second; ratio = baseline / ours (how many times slower)
    kMedian,  // the median_us counter; ratio = ours / baseline
    kP99,     // the p99_us counter; ratio = ours / baseline
};

struct Pairing {
    std::string row;       // what the line is about
    std::string ours;      // benchmark name of the library's path
    std::string baseline;  // benchmark name of the reference
    Measure measure;
    std::string target;  // what the figure should be, as text; empty when none is set
};

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    explicit RatioReporter(std::vector<Pairing> pairings) : pairings_(std::move(pairings)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                results_[run.benchmark_name()] = run;
        }
    }

    void PrintRatios() const {
        std::printf("\n%-44s %14s %14s %9s  %s\n", "path (ours against the baseline of this run)", "ours",
                    "baseline", "ratio", "target");
        for (const Pairing& p : pairings_) {
            const auto ours = results_.find(p.ours);
            const auto base = results_.find(p.baseline);
            if (ours == results_.end() || base == results_.end()) {
                std::printf("%-44s %14s %14s %9s  %s\n", p.row.c_str(), "not run", "", "", p.target.c_str());
                continue;
            }
            const double a = Value(ours->second, p.measure);
            const double b = Value(base->second, p.measure);
            const double ratio = p.measure == Measure::kRate ? (a > 0 ? b / a : 0) : (b > 0 ? a / b : 0);
            std::printf("%-44s %14s %14s %8.2fx  %s\n", p.row.c_str(), Format(a, p.measure).c_str(),
                        Format(b, p.measure).c_str(), ratio, p.target.c_str());
        }
        std::fflush(stdout);
    }

  private:
    static double Value(const Run& run, Measure measure) {
        auto counter = [&](const char* name) {
            const auto it = run.counters.find(name);
            return it == run.counters.end() ? 0.0 : double(it->second);
        };
        switch (measure) {
            case Measure::kTime:
                return run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            case Measure::kRate:
                return counter("items_per_second");
            case Measure::kMedian:
                return counter("median_us");
            case Measure::kP99:
                return counter("p99_us");
        }
        return 0;
    }

    static std::string Format(double value, Measure measure) {
        char text[32];
        switch (measure) {
            case Measure::kTime:
                if (value >= 1e6)
                    std::snprintf(text, sizeof text, "%.2f ms", value / 1e6);
                else
                    std::snprintf(text, sizeof text, "%.1f us", value / 1e3);
                break;
            case Measure::kRate:
                std::snprintf(text, sizeof text, "%.2f M/s", value / 1e6);
                break;
            default:
                std::snprintf(text, sizeof text, "%.1f us", value);
                break;
        }
        return text;
    }

    std::vector<Pairing> pairings_;
    std::map<std::string, Run> results_;
};

// The main of a benchmark binary that reports ratios.
inline int RunWithRatios(int argc, char** argv, std::vector<Pairing> pairings) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter(std::move(pairings));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}

}  // namespace qvx::bench
