#include "textindex/SerialTeams.h"

#include <QTest>

#include <omp.h>

#include <atomic>
#include <thread>
#include <vector>

using kestrova::textindex::SerialTeams;

namespace {

// What one `parallel for` region saw: how many threads ran its body, the
// team size each was told, and how often each iteration ran.
struct Region {
    int bodies = 0;
    int teamSize = 0;
    std::vector<int> iterations;
};

// Counters the runtime's threads may share: atomic, since the runtime's own
// synchronisation is out of a thread sanitizer's sight.
std::vector<int> valuesOf(const std::vector<std::atomic<int>> &counters) {
    std::vector<int> values;
    for (const auto &counter : counters)
        values.push_back(counter.load());
    return values;
}

// The constructs the recognition engine uses, compiled as it compiles them.
Region parallelFor(int count) {
    std::vector<std::atomic<int>> iterations(static_cast<std::size_t>(count));
    std::atomic<int> bodies{0}, teamSize{0};
#pragma omp parallel num_threads(2)
    {
        bodies.fetch_add(1);
        teamSize.store(omp_get_num_threads());
#pragma omp for schedule(static)
        for (int i = 0; i < count; ++i)
            iterations[std::size_t(i)].fetch_add(1);
    }
    return Region{bodies.load(), teamSize.load(), valuesOf(iterations)};
}

std::vector<int> sections(bool nested) {
    std::vector<std::atomic<int>> ran(6);
#pragma omp parallel sections num_threads(2)
    {
#pragma omp section
        {
            ran[0].fetch_add(1);
            if (nested) {
#pragma omp parallel sections num_threads(2)
                {
#pragma omp section
                    ran[3].fetch_add(1);
#pragma omp section
                    ran[4].fetch_add(1);
#pragma omp section
                    ran[5].fetch_add(1);
                }
            }
        }
#pragma omp section
        ran[1].fetch_add(1);
#pragma omp section
        ran[2].fetch_add(1);
    }
    return valuesOf(ran);
}

} // namespace

class TestSerialTeams : public QObject {
    Q_OBJECT
private slots:
    // Under a SerialTeams the body runs once, on this thread, as a team of
    // one that does every iteration and every section exactly once.
    void regionsRunInlineUnderSerialTeams() {
        const SerialTeams serial;
        const auto before = SerialTeams::regionsRunInline();
        const Region region = parallelFor(101);
        QCOMPARE(region.bodies, 1);
        QCOMPARE(region.teamSize, 1);
        QCOMPARE(region.iterations, std::vector<int>(101, 1));
        QCOMPARE(sections(false), (std::vector<int>{1, 1, 1, 0, 0, 0}));
        QCOMPARE(sections(true), (std::vector<int>{1, 1, 1, 1, 1, 1}));
        QCOMPARE(SerialTeams::regionsRunInline() - before, std::uint64_t(4));
    }

    // Anywhere else (no SerialTeams, or another thread than the one that
    // holds it) the OpenMP runtime runs the region with its own team.
    void otherRegionsKeepTheRuntimesTeam() {
#if defined(__SANITIZE_THREAD__)
        QSKIP("The OpenMP runtime's threads meet through its own futexes, which the thread "
              "sanitizer cannot see: everything they share reads as racing.");
#endif
        const auto check = [] {
            const Region region = parallelFor(64);
            QCOMPARE(region.bodies, 2);
            QCOMPARE(region.teamSize, 2);
            QCOMPARE(region.iterations, std::vector<int>(64, 1));
            QCOMPARE(sections(true), (std::vector<int>{1, 1, 1, 1, 1, 1}));
        };
        const auto before = SerialTeams::regionsRunInline();
        check();
        QCOMPARE(SerialTeams::regionsRunInline(), before);

        const SerialTeams serial;
        std::thread other([&] { check(); });
        other.join();
        QCOMPARE(SerialTeams::regionsRunInline(), before);
    }
};

QTEST_GUILESS_MAIN(TestSerialTeams)
#include "tst_serialteams.moc"
