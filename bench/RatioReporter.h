// The console table, then for each benchmark paired with its baseline the two rates and
// their ratio (baseline time / measured time: 1.0 means no cost of our own), taken from
// the medians when the run has repetitions.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Pair {
        std::string measured;  // "function/args" as the table names them, without suffixes
        std::string baseline;
        std::string label;
        double aim;  // the ratio aimed at; 0: none
    };

    explicit RatioReporter(std::vector<Pair> pairs) : m_pairs(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            std::string key = run.run_name.function_name;
            if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
            const double seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                m_seconds[key] = seconds;
                m_fromMedian.insert(key);
            } else if (run.run_type == Run::RT_Iteration && !m_fromMedian.count(key)) {
                m_seconds[key] = seconds;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const Pair& pair : m_pairs) {
            const auto measured = m_seconds.find(pair.measured);
            const auto baseline = m_seconds.find(pair.baseline);
            if (measured == m_seconds.end() || baseline == m_seconds.end()) continue;
            std::printf("%s: %.0f/s, baseline %.0f/s, ratio %.2f", pair.label.c_str(),
                        1.0 / measured->second, 1.0 / baseline->second,
                        baseline->second / measured->second);
            if (pair.aim > 0) std::printf(" (aim: at least %.3g)", pair.aim);
            std::printf("\n");
        }
    }

    // Runs the benchmarks named on the command line with this reporter.
    int run(int argc, char** argv) {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
        benchmark::RunSpecifiedBenchmarks(this);
        benchmark::Shutdown();
        return 0;
    }

private:
    std::vector<Pair> m_pairs;
    std::map<std::string, double> m_seconds;
    std::set<std::string> m_fromMedian;
};
