// The score board filled from a real score server's listing of many names:
// the whole way (request, transfer, report, reading in chunks, splitting,
// sorting, showing) against curl's own name-only listing of the same folder
// plus one sort; and how long the window's thread is blocked at a stretch
// while the listing is read in chunks and while it is split, sorted and shown.
//   board_bench [names=100000] [runs=5]
// Starts the score server (through the tests' harness) on its default ports
// with a folder of its own; prints figures, never a verdict.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/real_parts.h"
#include "doubles/recording_ui.h"
#include "program/wiring.h"
#include "score_server_process.h"
#include "window/form1.h"

namespace fs = std::filesystem;
using namespace korvala;

namespace {

double nowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// The listing channel, timed: when the last chunk has been read.
class TimedChannel : public TransferChannel {
public:
    explicit TimedChannel(CurlChannel& real) : real_(real) {
        real_.stateChanged = [this](int s) {
            if (stateChanged) stateChanged(s);
        };
    }
    void execute(const ChannelSettings& settings, const TransferRequest& request) override {
        real_.execute(settings, request);
    }
    std::string getChunk(std::size_t size) override {
        std::string chunk = real_.getChunk(size);
        if (chunk.empty()) readDone = nowMs();
        return chunk;
    }
    double readDone = 0;

private:
    CurlChannel& real_;
};

bool listBefore(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int names = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;

    std::string pattern = (fs::temp_directory_path() / "korvala-board-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    const fs::path root = pattern;
    const fs::path folder = root / "server" / "ftp" / "Korvala";
    fs::create_directories(folder);
    std::vector<std::string> all;
    for (int i = 0; i < names; ++i) {
        all.push_back(std::to_string((i * 7919) % 100003) + "(Pemain" + std::to_string(i) + ")(p" + std::to_string(i) +
                      "@x.example)(Papua Nugini)");
        std::ofstream(folder / all.back());
    }

    testing::ScoreServerOptions options;
    options.folder = root / "server";
    testing::ScoreServerProcess server(options);
    std::string why;
    if (!server.start(why)) {
        std::fprintf(stderr, "score server did not start: %s\n", why.c_str());
        return 1;
    }

    // The game's parts, trusting the server's certificate; no sound.
    RealPartsPlan plan;
    plan.dataFolder = root / "data";
    plan.trust = Trust{server.certificate(), {}, false};
    plan.sound = false;
    RealParts parts(plan);
    TimedChannel timed(*parts.inet1);
    Form1 form;
    RecordingMessageBox messages;
    RecordingExit exit;
    PlatformParts ports = parts.ports();
    ports.messageBox = &messages;
    ports.exit = &exit;
    ports.Inet1 = &timed;
    ports.WBX = nullptr;
    Program program(form, std::move(ports));

    // A 1 ms ticker on the window's thread: the gaps between its ticks are
    // the stretches the thread was blocked.
    std::vector<double> ticks;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] { ticks.push_back(nowMs()); });
    ticker.start(1);

    std::vector<double> boardMs, curlMs, readGapMs, splitMs, sortMs;
    for (int run = 0; run < runs; ++run) {
        ticks.clear();
        const double start = nowMs();
        form.raise(form.Command2, Event::Click);
        while (form.READD.Caption() != "X") QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const double end = nowMs();
        boardMs.push_back(end - start);
        double gap = 0;
        for (std::size_t i = 1; i < ticks.size(); ++i)
            if (ticks[i] <= timed.readDone) gap = std::max(gap, ticks[i] - ticks[i - 1]);
        readGapMs.push_back(gap);
        splitMs.push_back(end - timed.readDone);  // no event runs from the last chunk to the board shown

        QElapsedTimer curl;
        curl.start();
        QProcess listing;
        listing.start("curl", {"-s", "--list-only", "--ssl-reqd", "--cacert",
                               QString::fromStdString((root / "server" / "cert.pem").string()),
                               "ftp://korvala:481526@127.0.0.1:2121/Korvala/"});
        listing.waitForFinished(120000);
        const QList<QByteArray> lines = listing.readAllStandardOutput().split('\n');
        std::vector<std::string> got;
        got.reserve(lines.size());
        for (const QByteArray& l : lines) got.emplace_back(l.trimmed().toStdString());
        const double sortStart = nowMs();
        std::sort(got.begin(), got.end(), listBefore);
        sortMs.push_back(nowMs() - sortStart);
        curlMs.push_back(static_cast<double>(curl.elapsed()));
    }

    std::printf("names on the board: %zu (first row \"%s\")\n", form.lstRemoteFile.ListCount(),
                form.Nama[0]->Caption().c_str());
    std::printf("board filled from the listing:    %8.1f ms (median of %d)\n", median(boardMs), runs);
    std::printf("curl --list-only + one sort:      %8.1f ms  ratio %.2fx (target at most 1.5x)\n", median(curlMs),
                median(boardMs) / median(curlMs));
    std::printf("longest block while reading:      %8.1f ms (target under 16 ms)\n", median(readGapMs));
    std::printf("split, sort and show (one block): %8.1f ms\n", median(splitMs));
    std::printf("one sort of the same names:       %8.1f ms  ratio %.2fx (target at most 1.5x)\n", median(sortMs),
                median(splitMs) / median(sortMs));

    server.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
