#pragma once
// Growth of this process's resident peak, for tests that a hostile peer cannot make us hold
// what it merely announces.
#include <sys/resource.h>

#include <fstream>
#include <string>

inline long StatusKb(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

// The kernel's high-water mark is reset to the current size first, so what earlier tests held
// does not count.
class PeakMemory {
public:
    PeakMemory() {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        clear.flush();
        reset_ = bool(clear);
        start_ = StatusKb("VmRSS");
    }
    double growthMiB() const {
        long peak = StatusKb("VmHWM");
        if (!reset_) {
            rusage ru{};
            getrusage(RUSAGE_SELF, &ru);
            peak = ru.ru_maxrss;
        }
        return double(peak - start_) / 1024.0;
    }

private:
    bool reset_ = false;
    long start_ = 0;
};
